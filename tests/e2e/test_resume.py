"""Resuming a stopped run: a run killed at any point, serial or concurrent,
and started again with the same archive directory ends with exactly the
bytes of a run that was never stopped (with the first attempt's run stamp),
asking the exchange again only for what was in flight at each kill, also
when the command names the same files or symbols in other words; a run that
ended before its sweep began leaves nothing to resume; SIGINT and SIGTERM
end a run at once with the signal's status; a directory recorded with
anything else, or whose lock cannot be taken, is refused and left as it
was."""

import gzip
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from e2e.harness import FakeExchange, corvane_bin, corvane_env, run_corvane, testdata_dir
from e2e.test_archive import ARGS, CANDLES
from e2e.test_rate import require_rate_mode

sys.path.insert(0, testdata_dir())
import fake_exchange  # noqa: E402

INSTRUMENTS = "/api/v5/public/instruments"
MARKET = {"seed": 31, "symbols": 3, "extra_instruments": False, "candles": 300}
# Each answer waits this long, so that a run can be stopped mid-way (and,
# in the concurrent mode, with several requests in flight).
SERIAL_LATENCY = {"latency_ms": 40}
RATE_LATENCY = {"latency_ms": 150}
SERIES = 3 * 7
RATE = {"CORVANE_RATE": "25"}
# An answer that the exchange finished sending this long before a run was
# stopped may not have been read by the run yet (the run reads answers
# between its backtests, and later on a busy machine): it counts as in
# flight. Answers sent earlier than that must never be asked for again.
IN_FLIGHT_MARGIN_S = 1.0


def read(path):
    with open(path, "rb") as f:
        return f.read()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def tree(top):
    """Every file under top by relative name, with its bytes."""
    files = {}
    for d, _, names in os.walk(top):
        for name in names:
            path = os.path.join(d, name)
            files[os.path.relpath(path, top)] = read(path)
    return files


def series_files(archive):
    d = os.path.join(archive, "series")
    return [n for n in os.listdir(d) if not n.startswith(".")] if os.path.isdir(d) else []


def run_at_of(archive):
    with open(os.path.join(archive, "run.json"), encoding="utf-8") as f:
        return json.load(f)["run_at"]


def market_answer(path, query):
    """The market's own answer (the same bytes the server would send)."""
    m = fake_exchange.Market(MARKET)
    if path == INSTRUMENTS:
        return {"json": {"code": "0", "msg": "", "data": m.instruments}}
    rows = list(reversed(m.candle_rows(query["instId"], query["bar"])))
    return {"json": {"code": "0", "msg": "", "data": rows}}


def stalled(path, query=None, delay_ms=5000):
    """A route whose first answer waits delay_ms; the later ones do not."""
    answer = market_answer(path, query)
    return {"path": path, "query": query or {},
            "responses": [dict(answer, delay_ms=delay_ms), answer]}


class Attempts:
    """Runs of one sweep in cwd with one archive directory against one
    exchange: stopped ones and the last one, which must finish."""

    def __init__(self, test, exchange, cwd, archive, env_extra=None):
        self.test, self.ex, self.cwd, self.archive = test, exchange, cwd, archive
        self.env = corvane_env(exchange, dict(env_extra or {}, CORVANE_ARCHIVE=archive))
        self.args = ARGS
        self.in_flight = 0  # candle requests in flight at the kills, added up
        self.first_event = len(exchange.log())

    def start(self):
        self.proc = subprocess.Popen([corvane_bin()] + self.args, cwd=self.cwd, env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.attempt_start = len(self.ex.log())
        return self.proc

    def kill_when(self, ready, settle_s=0, timeout=60):
        """Starts a run, waits for ready() and settle_s more, then stops it
        with SIGKILL and notes the candle requests it had in flight."""
        proc = self.start()
        deadline = time.monotonic() + timeout
        while not ready():
            if proc.poll() is not None or time.monotonic() > deadline:
                proc.kill()
                out, err = proc.communicate()
                self.test.fail("the run ended (or hung) before its kill point: %r" % err)
            time.sleep(0.005)
        time.sleep(settle_s)
        os.kill(proc.pid, signal.SIGSTOP)
        stopped_at = time.time()
        time.sleep(0.3)  # lets the exchange log what reached it
        self.in_flight += self.requests_in_flight(stopped_at)
        proc.kill()
        proc.communicate()
        self.test.assertEqual(proc.returncode, -signal.SIGKILL)

    def requests_in_flight(self, stopped_at):
        """Candle requests of the current attempt without an answer sent in
        full well before the run was stopped."""
        open_requests = {}
        count = 0
        for e in self.ex.log()[self.attempt_start:]:
            conn = e.get("conn")
            if e["event"] == "request" and e["path"] == CANDLES:
                open_requests.setdefault(conn, []).append(e)
            elif e["event"] in ("response", "abort") and open_requests.get(conn):
                open_requests[conn].pop(0)
                if e["event"] == "abort" or e["t"] > stopped_at - IN_FLIGHT_MARGIN_S:
                    count += 1
        return count + sum(len(v) for v in open_requests.values())

    def finish(self):
        proc = self.start()
        out, err = proc.communicate(timeout=300)
        self.test.assertEqual(proc.returncode, 0, err)
        return out, err

    def candle_requests(self):
        return sum(1 for e in self.ex.log()[self.first_event:]
                   if e["event"] == "request" and e["path"] == CANDLES)


class Reference:
    """An uninterrupted recorded run against the same exchange."""

    def __init__(self, exchange, top):
        self.cwd = os.path.join(top, "reference")
        self.archive = os.path.join(self.cwd, "archive")
        os.makedirs(self.cwd)
        before = len(exchange.requests(CANDLES))
        rc, self.out, err = run_corvane(ARGS, exchange, cwd=self.cwd,
                                        env_extra={"CORVANE_ARCHIVE": self.archive})
        assert rc == 0 and err == b"", err
        self.requests = len(exchange.requests(CANDLES)) - before
        self.run_at = run_at_of(self.archive)
        self.api_base = exchange.base_url

    def expected(self, run_at, api_base, swaps=()):
        """The outputs, summary and archive of this run had it been stamped
        run_at against the exchange at api_base, and with each (old, new)
        of swaps replaced in the summary and the archive but run.json (the
        output paths as the last command wrote them): (outputs by name,
        summary, archive tree)."""
        old, new = self.run_at.encode(), run_at.encode()
        outputs = {n: read(os.path.join(self.cwd, n)).replace(old, new)
                   for n in ("sweep.jsonl", "trades.jsonl")}
        archive = {n: b.replace(old, new) for n, b in tree(self.archive).items()}
        archive["run.json"] = archive["run.json"].replace(self.api_base.encode(), api_base.encode())
        summary = self.out.replace(old, new)
        for a, b in swaps:
            summary = summary.replace(a, b)
            for name in archive:
                if name != "run.json":
                    archive[name] = archive[name].replace(a, b)
        # The digests of what the stamp changed change with it.
        digests = {sha256(read(os.path.join(self.cwd, n))): sha256(b) for n, b in outputs.items()}
        for name, data in tree(self.archive).items():
            digests[sha256(data)] = sha256(archive[name])
        for name in ("manifest.json", "SHA256SUMS"):
            text = archive[name].decode()
            for a, b in digests.items():
                text = text.replace(a, b)
            archive[name] = text.encode()
        return outputs, summary, archive


def symbols():
    return sorted(i["instId"] for i in fake_exchange.Market(MARKET).instruments)


def series_count_reaches(count, settle_s=0):
    def kill(runs):
        runs.kill_when(lambda: len(series_files(runs.archive)) >= count, settle_s)
    return kill


def request_logged(path, query=None):
    def kill(runs):
        def seen():
            return any(all(e["query"].get(k) == v for k, v in (query or {}).items())
                       for e in runs.ex.log()[runs.attempt_start:]
                       if e["event"] == "request" and e["path"] == path)
        runs.kill_when(seen)
    return kill


def plant(rel, data):
    """What a kill while rel's temporary file was written leaves."""
    def kill(runs):
        path = os.path.join(runs.archive, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return kill


def failed_start(args=ARGS, env=None, message=b""):
    """A run that ends with exit 2 before its sweep begins: the archive
    directory holds nothing but its lock file then."""
    def attempt(runs):
        proc = subprocess.run([corvane_bin()] + args, cwd=runs.cwd, env=dict(runs.env, **(env or {})),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        runs.test.assertEqual(proc.returncode, 2, proc.stderr)
        runs.test.assertIn(message, proc.stderr)
        runs.test.assertEqual(os.listdir(runs.archive), [".lock"])
    return attempt


def run_through(runs):
    runs.finish()


def manifest_cut_short(runs):
    """A finished run's archive as a kill while writing its manifest leaves
    it: everything else in place, the manifest half in its temporary file."""
    path = os.path.join(runs.archive, "manifest.json")
    data = read(path)
    os.remove(path)
    with open(os.path.join(runs.archive, ".manifest.json.tmp"), "wb") as f:
        f.write(data[:len(data) // 2])


class KillPointsTest(unittest.TestCase):
    """Each case stops a recording run at some point (some more than once),
    then lets it finish; the result must be the bytes of an uninterrupted
    run over the same answers, with the stopped run's stamp."""

    @classmethod
    def setUpClass(cls):
        corvane_bin()
        cls.tmp = tempfile.mkdtemp(prefix="corvane-resume-")
        with FakeExchange({"market": MARKET}) as ex:
            cls.ref = Reference(ex, cls.tmp)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)

    def resume_case(self, name, kills, routes=(), env_extra=None, final_env=None,
                    latency=SERIAL_LATENCY, final_args=None, swaps=()):
        """kills: one function per step before the last run, given the
        Attempts. The last run has final_env's changes (a value None
        removes the variable, a function of the Attempts gives it) and
        final_args (ARGS when None); swaps: what its summary and archive say otherwise
        (Reference.expected). Returns the Attempts."""
        cwd = os.path.join(self.tmp, name)
        os.makedirs(cwd)
        archive = os.path.join(cwd, "archive")
        with FakeExchange({"market": dict(MARKET, **latency), "routes": list(routes)}) as ex:
            runs = Attempts(self, ex, cwd, archive, env_extra)
            for kill in kills:
                kill(runs)
            has_run = os.path.exists(os.path.join(archive, "run.json"))
            stopped_stamp = run_at_of(archive) if has_run else None
            held = len([n for n in series_files(archive)])
            runs.args = final_args or ARGS
            for k, v in (final_env or {}).items():
                v = v(runs) if callable(v) else v
                if v is None:
                    runs.env.pop(k, None)
                else:
                    runs.env[k] = v
            out, err = runs.finish()
            requests = runs.candle_requests()
            api_base = ex.base_url
        run_at = json.loads(out)["run_at"]
        if stopped_stamp is not None:
            self.assertEqual(run_at, stopped_stamp, "the resumed run took a stamp of its own")
            self.assertEqual(err.decode(), "resuming the run of %s from %s: %d of %d series "
                             "archived\n" % (run_at, archive, held, SERIES))
        else:
            self.assertEqual(err, b"")
        outputs, summary, files = self.ref.expected(run_at, api_base, swaps)
        self.assertEqual(out, summary)
        for n, data in outputs.items():
            self.assertEqual(read(os.path.join(cwd, n)), data, n)
        self.assertEqual(tree(archive), files)
        self.assertLessEqual(requests, self.ref.requests + runs.in_flight)
        return runs

    def test_failed_starts_leave_nothing_to_resume(self):
        """A run that ended with exit 2 before its sweep began (no
        instrument list, an output that cannot be made) is no stopped run:
        the corrected command runs afresh, without a resuming line; once a
        sweep has begun, its stop is resumed as ever."""
        cases = {
            "wrong-address": [failed_start(env={"CORVANE_API_BASE": "https://127.0.0.1:1"},
                                           message=b"fetch instruments failed")],
            "output-not-made": [failed_start(["-out", "missing/sweep.jsonl",
                                              "-trades-out", "trades.jsonl"],
                                             message=b"missing/sweep.jsonl")],
            "then-stopped": [failed_start(["-out", "missing/sweep.jsonl"]), series_count_reaches(5)],
        }
        for name, kills in cases.items():
            with self.subTest(name):
                self.resume_case("failed-start-" + name, kills)

    def test_the_same_command_in_other_words_resumes(self):
        """Outputs are compared by the directory entry they name,
        -max-symbols by the symbols it selects, the exchange's address
        without a trailing slash: each of these resumes."""
        cwd_of = lambda name: os.path.join(self.tmp, "same-" + name)  # noqa: E731
        cases = {
            "dot-slash": (["-out", "./sweep.jsonl", "-trades-out", "./trades.jsonl"], {},
                          [(b'"sweep.jsonl"', b'"./sweep.jsonl"'),
                           (b'"trades.jsonl"', b'"./trades.jsonl"')]),
            "absolute": (["-out", os.path.join(cwd_of("absolute"), "sweep.jsonl"),
                          "-trades-out", "trades.jsonl"], {},
                         [(b'"sweep.jsonl"',
                           json.dumps(os.path.join(cwd_of("absolute"), "sweep.jsonl")).encode())]),
            "cap-of-the-universe": (ARGS + ["-max-symbols", "3"], {}, []),
            "cap-over-the-universe": (ARGS + ["-max-symbols", "1000"], {}, []),
            "negative-cap": (ARGS + ["-max-symbols", "-1"], {}, []),
            "address-slash": (ARGS, {"CORVANE_API_BASE": lambda runs: runs.ex.base_url + "/"}, []),
        }
        for name, (args, final_env, swaps) in cases.items():
            with self.subTest(name):
                self.resume_case("same-" + name, [series_count_reaches(5)], final_env=final_env,
                                 final_args=args, swaps=swaps)

    def test_serial_kill_points(self):
        a, b, _ = symbols()
        cases = {
            "instruments-in-flight": ([request_logged(INSTRUMENTS)],
                                      [stalled(INSTRUMENTS)]),
            "first-series-in-flight": ([request_logged(CANDLES, {"instId": a, "bar": "1m"})],
                                       [stalled(CANDLES, {"instId": a, "bar": "1m"})]),
            "between-series-twice": ([series_count_reaches(4), series_count_reaches(12)], []),
            "series-half-written": ([series_count_reaches(9),
                                     plant("series/.%s.1h.json.gz.tmp" % b, b"\x1f\x8b\x08\x00"),
                                     plant(".summary.json.tmp", b"{")], []),
            "manifest-half-written": ([run_through, manifest_cut_short], []),
            "before-run-file": ([plant(".run.json.tmp", b'{"format":1,'),
                                 plant("series/.x.1m.json.gz.tmp", b"")], []),
        }
        for name, (kills, routes) in cases.items():
            with self.subTest(name):
                runs = self.resume_case("serial-" + name, kills, routes)
                if name == "manifest-half-written":
                    self.assertEqual(runs.candle_requests(), self.ref.requests)

    def test_concurrent_kill_points(self):
        require_rate_mode()
        a, _, _ = symbols()
        stall = {"instId": a, "bar": "3m"}
        cases = {
            # Several requests in flight at the kill; the last run goes on
            # with the concurrent download.
            "in-flight": ([series_count_reaches(6)], [], {}),
            # An early series stalls while every later one is answered and
            # archived well before the kill: only the stalled one is asked
            # for again. The last run downloads serially.
            "early-series-stalled": ([series_count_reaches(SERIES - 1, IN_FLIGHT_MARGIN_S + 0.2)],
                                     [stalled(CANDLES, stall, 6000)], {"CORVANE_RATE": None}),
            "twice": ([series_count_reaches(3), series_count_reaches(14)], [], {}),
        }
        for name, (kills, routes, final_env) in cases.items():
            with self.subTest(name):
                self.resume_case("rate-" + name, kills, routes, RATE, final_env, RATE_LATENCY)




class StopSignalTest(unittest.TestCase):
    """SIGINT and SIGTERM end a run at once, killed by that signal (the
    shell shows 128 + n), without a summary, with whole lines in the files
    and a directory that resumes to the bytes of a run never stopped."""

    def test_sigint_and_sigterm(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig.name):
                tmp = tempfile.mkdtemp(prefix="corvane-resume-signal-")
                self.addCleanup(shutil.rmtree, tmp, True)
                archive = os.path.join(tmp, "archive")
                with FakeExchange({"market": dict(MARKET, **SERIAL_LATENCY)}) as ex:
                    runs = Attempts(self, ex, tmp, archive)
                    proc = runs.start()
                    while len(series_files(archive)) < 5:
                        self.assertIsNone(proc.poll(), "the run ended before the signal")
                        time.sleep(0.005)
                    proc.send_signal(sig)
                    sent = time.monotonic()
                    out, err = proc.communicate(timeout=10)
                    self.assertLess(time.monotonic() - sent, 1.0)
                    self.assertEqual(proc.returncode, -sig)
                    self.assertEqual((out, err), (b"", b""))
                    results = read(os.path.join(tmp, "sweep.jsonl"))
                    self.assertTrue(results.endswith(b"\n"), results[-100:])
                    for line in results.splitlines():
                        json.loads(line)
                    # The status as a shell sees it, for a run resumed and
                    # stopped again (SIGTERM only: a shell starts a
                    # background command with SIGINT ignored, and corvane
                    # keeps it so).
                    shell = subprocess.run(
                        ["sh", "-c", '"$0" "$@" 2>/dev/null & pid=$!; sleep 0.5; kill -TERM $pid; '
                         'wait $pid; echo $?', corvane_bin()] + ARGS,
                        cwd=tmp, env=runs.env, capture_output=True, timeout=60)
                    self.assertEqual(shell.stdout, b"%d\n" % (128 + signal.SIGTERM), shell.stderr)
                    out, _ = runs.finish()
                    resumed = json.loads(out)
                    api_base = ex.base_url
                    ref = Reference(ex, tmp)
                self.assertEqual(resumed["run_at"], run_at_of(archive))
                outputs, summary, files = ref.expected(resumed["run_at"], api_base)
                self.assertEqual(out, summary)
                self.assertEqual(tree(archive), files)
                for n, data in outputs.items():
                    self.assertEqual(read(os.path.join(tmp, n)), data, n)


def snapshot(top):
    """Names, bytes and modification times of everything under top."""
    state = {}
    for d, dirs, names in os.walk(top):
        for name in dirs + names:
            path = os.path.join(d, name)
            st = os.lstat(path)
            state[os.path.relpath(path, top)] = (
                st.st_mtime_ns, None if os.path.isdir(path) else read(path))
    return state


class RefusalTest(unittest.TestCase):
    """A stopped run's directory used with other options, another exchange
    address or another format, a complete archive, a directory whose lock
    file cannot be locked, and a directory another run is using: exit 2
    before any request, a message naming what differs, nothing changed."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="corvane-resume-refused-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_refused_directories(self):
        partial = os.path.join(self.tmp, "partial")
        complete = os.path.join(self.tmp, "complete")
        format2 = os.path.join(self.tmp, "format2")
        unlockable = os.path.join(self.tmp, "unlockable")
        os.makedirs(os.path.join(unlockable, ".lock"))
        cwd = os.path.join(self.tmp, "cwd")
        os.makedirs(os.path.join(cwd, "sub"))
        with FakeExchange({"market": dict(MARKET, **SERIAL_LATENCY)}) as ex:
            series_count_reaches(5)(Attempts(self, ex, cwd, partial))
            rc, _, err = run_corvane(ARGS, ex, cwd=cwd, env_extra={"CORVANE_ARCHIVE": complete})
            self.assertEqual(rc, 0, err)
            shutil.copytree(partial, format2)
            run = json.loads(read(os.path.join(format2, "run.json")))
            run["format"] = 2
            with open(os.path.join(format2, "run.json"), "w", encoding="utf-8") as f:
                f.write(json.dumps(run) + "\n")
            cases = [
                ("shards", partial, ARGS + ["-shards", "2"], {},
                 b"-shards 2 differs from its -shards 1"),
                ("max-symbols", partial, ARGS + ["-shard", "0", "-max-symbols", "2"], {},
                 b"-max-symbols 2 differs from its -max-symbols 0"),
                ("out", partial, ["-out", "other.jsonl", "-trades-out", "trades.jsonl"], {},
                 b'-out "other.jsonl" differs from its -out "sweep.jsonl"'),
                ("out-elsewhere", partial, ["-out", "sub/sweep.jsonl", "-trades-out", "trades.jsonl"],
                 {}, b'-out "sub/sweep.jsonl" differs from its -out "sweep.jsonl"'),
                ("trades-out", partial, ["-out", "sweep.jsonl"], {},
                 b'-trades-out "" differs from its -trades-out "trades.jsonl"'),
                ("address", partial, ARGS, {"CORVANE_API_BASE": "https://127.0.0.1:1"},
                 b"CORVANE_API_BASE https://127.0.0.1:1 differs from its CORVANE_API_BASE "
                 + ex.base_url.encode()),
                ("format", format2, ARGS, {}, b"archive format 2 is not known"),
                ("complete", complete, ARGS, {}, b"holds the complete archive of the run at "),
                ("lock", unlockable, ARGS, {},
                 b"cannot take the lock %s/.lock: is a directory" % unlockable.encode()),
            ]
            for name, archive, args, env, message in cases:
                with self.subTest(name):
                    for n in ("sweep.jsonl", "trades.jsonl", "other.jsonl"):
                        with open(os.path.join(cwd, n), "wb") as f:
                            f.write(b"keep\n")
                    before = snapshot(archive)
                    requests = len(ex.requests())
                    rc, out, err = run_corvane(args, ex, cwd=cwd, env_extra=dict(
                        {"CORVANE_ARCHIVE": archive}, **env))
                    self.assertEqual(rc, 2, err)
                    self.assertEqual(out, b"")
                    self.assertTrue(err.startswith(b"archive %s: " % archive.encode()), err)
                    self.assertIn(message, err)
                    self.assertEqual(err.count(b"\n"), 1, err)
                    self.assertEqual(len(ex.requests()), requests)
                    self.assertEqual(snapshot(archive), before)
                    for n in ("sweep.jsonl", "trades.jsonl", "other.jsonl"):
                        self.assertEqual(read(os.path.join(cwd, n)), b"keep\n", n)

    def test_directory_in_use_is_refused(self):
        """Two runs never write one archive at once: the second is refused
        while the first runs."""
        archive = os.path.join(self.tmp, "archive")
        other = os.path.join(self.tmp, "other")
        os.makedirs(other)
        with FakeExchange({"market": dict(MARKET, **SERIAL_LATENCY)}) as ex:
            proc = Attempts(self, ex, self.tmp, archive).start()
            try:
                while not os.path.exists(os.path.join(archive, "run.json")):
                    self.assertIsNone(proc.poll())
                    time.sleep(0.005)
                rc, out, err = run_corvane(ARGS, ex, cwd=other,
                                           env_extra={"CORVANE_ARCHIVE": archive})
            finally:
                proc.kill()
                proc.communicate()
        self.assertEqual(rc, 2, err)
        self.assertEqual(err, b"archive %s: in use by another run\n" % archive.encode())
        self.assertEqual(os.listdir(other), [])


if __name__ == "__main__":
    unittest.main()
