"""The GNU parallel recipe of deploy/: four shards of one sweep hold exactly
the lines of a single unsharded run, and their summaries add up to its
summary; names with spaces and quotes stay whole, and OUTDIR and options
holding GNU parallel's replacement strings reach corvane as written; another sweep into the
same directory is refused, also one started while the first runs; every
shard logs progress lines, tagged whole, and writes its metrics file; a rerun
resumes a stopped sweep and refuses a completed one; shards
whose series failed beyond the limit fail the recipe, and a missing program
is named before anything is written."""

import collections
import glob
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from e2e.harness import FakeExchange, corvane_bin, corvane_env, run_corvane, stop_process

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
RECIPE = os.path.join(ROOT, "deploy", "parallel", "run-shards.sh")
COUNTED = ("symbols", "combos", "failed", "trades", "wins", "losses")
CANDLES = "/api/v5/market/candles"


def lines_without_stamp(paths):
    """The lines of the files as a multiset, with run_at and host blanked."""
    out = collections.Counter()
    for path in paths:
        with open(path, "rb") as f:
            for line in f:
                rec = json.loads(line)
                rec["run_at"] = ""
                out[json.dumps(rec, sort_keys=True)] += 1
    return out


# Instruments that fail the filter sit between the good ones, so the shards
# (by position in the full list) are uneven.
UNEVEN_MARKET = {"market": {"seed": 21, "symbols": 9, "extra_instruments": True}}


def report_bin():
    return os.path.join(os.path.dirname(corvane_bin()), "corvane-report")


def single_run(test, ex, tmp):
    """The unsharded run the shards are held to: its summary."""
    rc, out, err = run_corvane(["-out", "single.jsonl", "-trades-out", "single-trades.jsonl"],
                               ex, cwd=tmp)
    test.assertEqual(rc, 0, err)
    return json.loads(out)


class ShardingTest(unittest.TestCase):
    def test_four_shards_equal_one_run(self):
        if shutil.which("parallel") is None:
            self.fail("GNU parallel is not installed (scripts/setup.sh --test installs it)")
        report = report_bin()
        with tempfile.TemporaryDirectory() as tmp, FakeExchange(UNEVEN_MARKET) as ex:
            single = single_run(self, ex, tmp)

            # Names that a shell would split or take as code, if they reached one.
            bindir = os.path.join(tmp, "bin dir's; x")
            os.mkdir(bindir)
            os.symlink(corvane_bin(), os.path.join(bindir, "corvane $x"))
            outdir = "out dir's"
            env = corvane_env(ex, {"CORVANE": os.path.join(bindir, "corvane $x"),
                                   "CORVANE_REPORT": report})
            proc = subprocess.run(["bash", RECIPE, "4", outdir], cwd=tmp, env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            self.assertEqual(sorted(os.listdir(tmp)), ["bin dir's; x", outdir, "single-trades.jsonl",
                                                      "single.jsonl"])
            os.symlink(outdir, os.path.join(tmp, "shards"))

            shard_results = sorted(glob.glob(os.path.join(tmp, "shards", "results-*.jsonl")))
            shard_trades = sorted(glob.glob(os.path.join(tmp, "shards", "trades-*.jsonl")))
            self.assertEqual(len(shard_results), 4)
            self.assertEqual(lines_without_stamp(shard_results),
                             lines_without_stamp([os.path.join(tmp, "single.jsonl")]))
            self.assertEqual(lines_without_stamp(shard_trades),
                             lines_without_stamp([os.path.join(tmp, "single-trades.jsonl")]))

            summaries = []
            for i in range(4):
                with open(os.path.join(tmp, "shards", "summary-%d.json" % i)) as f:
                    summaries.append(json.load(f))
            for key in COUNTED:
                self.assertEqual(sum(s[key] for s in summaries), single[key], key)
            self.assertEqual([(s["shard"], s["shards"]) for s in summaries],
                             [(i, 4) for i in range(4)])

            # OUTDIR is the sweep's run directory: the report has the charts
            # of its archives (archive-<i>-of-4).
            with open(os.path.join(tmp, "shards", "report.html"), encoding="utf-8") as f:
                self.assertIn('<svg class="sc"', f.read())

            # Another sweep into the same OUTDIR, in fewer or more shards,
            # would overwrite or mix with this one's files: refused, with
            # nothing touched.
            before = tree_of(tmp)
            for shards in ("2", "5"):
                with self.subTest(shards=shards):
                    proc = subprocess.run(["bash", RECIPE, shards, outdir], cwd=tmp, env=env,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                          timeout=60)
                    self.assertEqual(proc.returncode, 2, proc.stderr)
                    self.assertRegex(proc.stderr.decode(), (
                        r"^run-shards.sh: out dir's holds files of another sweep \(of %s\): "
                        r"\S+ and \d+ more that this sweep in %s shards would overwrite or mix "
                        r"with its own; write this sweep into another OUTDIR, or move that "
                        r"sweep's files out of out dir's\n$")
                        % (re.escape(summaries[0]["run_at"]), shards))
                    self.assertEqual(tree_of(tmp), before)

    def test_names_and_options_reach_corvane_as_written(self):
        """GNU parallel's replacement strings ({}, {.}, {= perl =}) in OUTDIR,
        in the program's name and in the options are names, not templates."""
        if shutil.which("parallel") is None:
            self.fail("GNU parallel is not installed (scripts/setup.sh --test installs it)")
        from e2e.shard_check import recorded_starts, recording_corvane
        market = {"market": {"seed": 5, "symbols": 4, "extra_instruments": False}}
        # ("x=1 ..." would be an assignment to awk, "\\" an escape.)
        outdir = 'x=1 sh {} {.} {= $_="x" =} \\ dir'
        options = ["-max-symbols=1", "--", "{}", '{= $_="x" =}', "{/}"]
        with tempfile.TemporaryDirectory() as tmp, FakeExchange(market) as ex:
            bindir = os.path.join(tmp, "bin {#} {%}")
            os.mkdir(bindir)
            stand_in, extra = recording_corvane(bindir)
            env = corvane_env(ex, dict(extra, CORVANE=stand_in, CORVANE_REPORT=report_bin(),
                                       RECORD=os.path.join(tmp, "started")))
            proc = subprocess.run(["bash", RECIPE, "2", outdir] + options, cwd=tmp, env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            self.assertEqual(sorted(os.listdir(tmp)), sorted(["bin {#} {%}", outdir, "started"]))
            starts = sorted(recorded_starts(tmp), key=lambda s: s[2])
            self.assertEqual([s[2] for s in starts], [
                "-shard %d -shards 2 -out %s/results-%d.jsonl -trades-out %s/trades-%d.jsonl %s"
                % (i, outdir, i, outdir, i, " ".join(options)) for i in range(2)])
            self.assertEqual([s[1] for s in starts],
                             ["%s/corvane-%d.prom" % (outdir, i) for i in range(2)])
            for i in range(2):
                with open(os.path.join(tmp, outdir, "summary-%d.json" % i)) as f:
                    self.assertEqual(json.load(f)["symbols"], 1)

    def test_two_sweeps_at_once_in_one_outdir(self):
        """While a sweep runs in OUTDIR, another run of the recipe there, in
        the same or another number of shards, is refused (exit status 2)
        and starts nothing; the running sweep's files hold one whole run.
        Each shard was started with progress lines and a metrics file of
        its own in OUTDIR, and each line of its standard error comes out
        whole behind its shard, also one written in pieces."""
        if shutil.which("parallel") is None:
            self.fail("GNU parallel is not installed (scripts/setup.sh --test installs it)")
        from e2e.shard_check import SingleRun, assert_shards_match, recorded_starts, recording_corvane
        market = {"market": {"seed": 5, "symbols": 2, "extra_instruments": False,
                             "latency_ms": 40}}
        with tempfile.TemporaryDirectory() as tmp, FakeExchange(market) as ex:
            single = SingleRun(ex, tmp)
            recorder, env = recording_corvane(tmp)
            wrapper = os.path.join(tmp, "corvane-in-pieces")
            with open(wrapper, "w") as f:
                f.write(IN_PIECES)
            os.chmod(wrapper, 0o755)
            env = corvane_env(ex, dict(env, CORVANE=wrapper, CORVANE_REPORT=report_bin(),
                                       RECORDER=recorder))
            env.pop("CORVANE_PROGRESS", None)

            def start(shards):
                return subprocess.Popen(["bash", RECIPE, shards, "out"], cwd=tmp, env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
            first = start("2")
            self.addCleanup(stop_process, first)
            record = os.path.join(tmp, "started")
            while not os.path.exists(record):
                if first.poll() is not None:
                    self.fail("the first sweep ended before it started corvane: %r"
                              % (first.communicate(),))
                time.sleep(0.005)
            others = [start("2"), start("3")]
            refused = [p.communicate(timeout=60) + (p.returncode,) for p in others]
            _, logged = first.communicate(timeout=600)
            self.assertEqual(first.returncode, 0, logged)
            assert_shards_match(self, os.path.join(tmp, "out"), 2, single)
            starts = sorted(recorded_starts(tmp))
        for out, err, rc in refused:
            self.assertEqual((rc, out), (2, b""), err)
            self.assertRegex(err, rb"^run-shards.sh: (another run-shards.sh is writing into out|"
                                  rb"out holds files of another sweep)")
        # Only the first sweep's two shards ran, each with its own metrics file.
        self.assertEqual([(p, m) for p, m, _ in starts],
                         [("lines", "out/corvane-%d.prom" % i) for i in range(2)])
        self.assertEqual([a.split()[:4] for _, _, a in starts],
                         [["-shard", str(i), "-shards", "2"] for i in range(2)])
        lines = logged.decode().splitlines()
        for i in range(2):
            self.assertIn("shard %d/2\tshard %d says: one whole line" % (i, i), lines)
        for line in lines:
            self.assertRegex(line, r"^(shard [01]/2\t|wrote out/report\.html$)")

    def test_shards_that_failed_too_many_series_fail_the_recipe(self):
        # Imported here: shard_check imports this module.
        from e2e.shard_check import FAILING_CANDLES, FAILING_CANDLES_ENV, too_many_failed
        report = report_bin()
        with tempfile.TemporaryDirectory() as tmp, FakeExchange(FAILING_CANDLES) as ex:
            env = corvane_env(ex, dict(FAILING_CANDLES_ENV, CORVANE=corvane_bin(),
                                       CORVANE_REPORT=report))
            proc = subprocess.run(["bash", RECIPE, "2", "shards"], cwd=tmp, env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
            self.assertEqual(proc.returncode, 3, proc.stderr)
            for i in range(2):
                self.assertIn(too_many_failed(i, 7, 7), proc.stderr)
                with open(os.path.join(tmp, "shards", "summary-%d.json" % i)) as f:
                    summary = json.load(f)
                self.assertEqual((summary["failed"], summary["combos"]), (7, 0))
            # The report of what did run is written all the same.
            self.assertTrue(os.path.getsize(os.path.join(tmp, "shards", "report.html")) > 0)

    def test_missing_program_is_named_before_anything_is_written(self):
        for variable in ("CORVANE", "CORVANE_REPORT", "CORVANE_CHECK_SHARD"):
            with self.subTest(variable=variable), tempfile.TemporaryDirectory() as tmp:
                env = dict(os.environ, CORVANE=corvane_bin(), CORVANE_REPORT=report_bin())
                env[variable] = os.path.join(tmp, "missing-program")
                proc = subprocess.run(["bash", RECIPE, "2", "shards"], cwd=tmp, env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(proc.returncode, 127, proc.stderr)
                self.assertIn(b"missing-program not found (set %s" % variable.encode(),
                              proc.stderr)
                self.assertEqual(os.listdir(tmp), [])

    def test_a_failed_shard_is_retried_and_resumes(self):
        """Shard 1's first run is killed once it has archived three series;
        --retries runs it again, and it resumes: the shards still hold one
        run's lines, with fewer candle requests than a restart would make."""
        if shutil.which("parallel") is None:
            self.fail("GNU parallel is not installed (scripts/setup.sh --test installs it)")
        report = report_bin()
        with tempfile.TemporaryDirectory() as tmp, FakeExchange(UNEVEN_MARKET) as ex:
            series = single_run(self, ex, tmp)["symbols"] * 7
            single_requests = len(ex.requests(CANDLES))
            wrapper = os.path.join(tmp, "corvane-killed-once")
            with open(wrapper, "w") as f:
                f.write(KILLED_ONCE)
            os.chmod(wrapper, 0o755)
            env = corvane_env(ex, {"CORVANE": wrapper, "CORVANE_REPORT": report,
                                   "REAL_CORVANE": corvane_bin(),
                                   "MARKER": os.path.join(tmp, "killed")})
            proc = subprocess.run(["bash", RECIPE, "4", "shards"], cwd=tmp, env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            requests = len(ex.requests(CANDLES)) - single_requests
            for kind in ("results", "trades"):
                shards = sorted(glob.glob(os.path.join(tmp, "shards", kind + "-*.jsonl")))
                self.assertEqual(len(shards), 4)
                single_file = "single.jsonl" if kind == "results" else "single-trades.jsonl"
                self.assertEqual(lines_without_stamp(shards),
                                 lines_without_stamp([os.path.join(tmp, single_file)]), kind)
        # (Behind its shard's tag, as every line of a shard.)
        self.assertRegex(proc.stderr, rb"(?m)^shard 1/4\tevent=resuming time=\S+ run_at=\S+ "
                                      rb"archive=shards/archive-1-of-4 archived=([3-9]|\d\d+) "
                                      rb"series=\d+\n")
        # One request may have been in flight at the kill.
        self.assertLessEqual(requests, series + 1)

    def test_rerun_resumes_a_stopped_sweep_and_refuses_a_completed_one(self):
        """The recipe stopped (shard 1 killed, no retry left) and run again:
        it resumes. Run once more after the sweep completed: refused with
        exit status 2 and the sweep's run stamp, before any request or file."""
        if shutil.which("parallel") is None:
            self.fail("GNU parallel is not installed (scripts/setup.sh --test installs it)")
        market = {"market": {"seed": 5, "symbols": 4, "extra_instruments": False}}
        with tempfile.TemporaryDirectory() as tmp, FakeExchange(market) as ex:
            single_run(self, ex, tmp)
            wrapper = os.path.join(tmp, "corvane-killed-once")
            with open(wrapper, "w") as f:
                f.write(KILLED_ONCE)
            os.chmod(wrapper, 0o755)
            env = corvane_env(ex, {"CORVANE": wrapper, "CORVANE_REPORT": report_bin(),
                                   "REAL_CORVANE": corvane_bin(), "RETRIES": "1",
                                   "MARKER": os.path.join(tmp, "killed")})
            runs = []
            for _ in range(3):
                before = len(ex.requests(CANDLES))
                proc = subprocess.run(["bash", RECIPE, "2", "shards"], cwd=tmp, env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      timeout=600)
                runs.append((proc, len(ex.requests(CANDLES)) - before, tree_of(tmp)))
            for kind in ("results", "trades"):
                single_file = "single.jsonl" if kind == "results" else "single-trades.jsonl"
                self.assertEqual(
                    lines_without_stamp([os.path.join(tmp, "shards", "%s-%d.jsonl" % (kind, i))
                                         for i in range(2)]),
                    lines_without_stamp([os.path.join(tmp, single_file)]), kind)
            with open(os.path.join(tmp, "shards", "summary-0.json"), encoding="utf-8") as f:
                run_at = json.load(f)["run_at"]
        (stopped, _, _), (resumed, _, done), (refused, requests, after) = runs
        self.assertNotEqual(stopped.returncode, 0, stopped.stderr)
        self.assertEqual(resumed.returncode, 0, resumed.stderr)
        self.assertRegex(resumed.stderr, rb"event=resuming time=\S+ run_at=\S+ "
                                         rb"archive=shards/archive-1-of-2 archived=([3-9]|\d\d+) "
                                         rb"series=\d+\n")
        self.assertEqual(refused.returncode, 2, refused.stderr)
        self.assertEqual(refused.stderr.decode(),
                         "run-shards.sh: shards holds the completed sweep of %s in 2 shards; "
                         "write a new sweep into another OUTDIR, or remove shards to sweep "
                         "into it again\n" % run_at)
        self.assertEqual((requests, after), (0, done))


def tree_of(top):
    """Every file and directory under top with its bytes and modification
    time, to tell that nothing was touched."""
    tree = {}
    for dirpath, _, filenames in os.walk(top):
        tree[dirpath] = os.stat(dirpath).st_mtime_ns
        for name in filenames:
            path = os.path.join(dirpath, name)
            with open(path, "rb") as f:
                tree[path] = (os.stat(path).st_mtime_ns, f.read())
    return tree


# Stands in for corvane in the recipe: writes a line on standard error in
# two pieces, a moment apart, then runs $RECORDER.
IN_PIECES = """#!/bin/sh
printf 'shard %s says: ' "$2" >&2
sleep 0.2
printf 'one whole line\\n' >&2
exec "$RECORDER" "$@"
"""


# Stands in for corvane in the recipe: the first run of shard 1 is killed
# with SIGKILL once its archive holds three series; every other run is
# corvane's own.
KILLED_ONCE = """#!/bin/sh
if [ "$2" = 1 ] && mkdir "$MARKER" 2>/dev/null; then
  "$REAL_CORVANE" "$@" & pid=$!
  while [ "$(ls "$CORVANE_ARCHIVE/series" 2>/dev/null | wc -l)" -lt 3 ] && kill -0 $pid; do
    sleep 0.005
  done
  kill -KILL $pid
  wait $pid
  exit
fi
exec "$REAL_CORVANE" "$@"
"""


if __name__ == "__main__":
    unittest.main()
