"""The recipes of deploy/ that run the sweep on a schedule, each writing one
run directory per scheduled run and then the history page over the last
runs: the systemd service and timer (checked by systemd-analyze verify, the
service's command lines run in a shell against the fake exchange), the
Kubernetes CronJob (no cluster here: its pods' command lines run in a shell
as the pods would, for two scheduled Jobs and one that failed), and the Slurm
schedule (the array and the report job that depends on it, on the throwaway
cluster). In each, two runs at once write into the same place and neither
loses or mixes a line; each run logs progress lines and writes its metrics;
the page must hold every complete run and nothing else."""

import json
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import time
import unittest

from e2e.harness import FakeExchange, corvane_bin, corvane_env
from e2e.shard_check import (CHECK_SHARD, FAILING_CANDLES, FAILING_CANDLES_ENV, SingleRun,
                             assert_shards_match, recorded_starts, recording_corvane,
                             shard_file_names, too_many_failed, without_progress)

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DEPLOY = os.path.join(ROOT, "deploy")


def report_bin():
    path = os.path.join(os.path.dirname(corvane_bin()), "corvane-report")
    if not os.access(path, os.X_OK):
        raise unittest.SkipTest("corvane-report is not built next to corvane")
    return path


def market(seed, symbols):
    return {"market": {"seed": seed, "symbols": symbols}}


def history_runs(page_path):
    """The run labels of a history page's runs table, newest first."""
    with open(page_path, encoding="utf-8") as f:
        page = f.read()
    table = page.split('<table class="runs">', 1)[1].split("</table>", 1)[0]
    return re.findall(r'<tr data-run="([^"]*)">', table)


def earliest_stamp(run_dir):
    stamps = set()
    for name in os.listdir(run_dir):
        if name.startswith("results-") and name.endswith(".jsonl"):
            with open(os.path.join(run_dir, name), encoding="utf-8") as f:
                stamps.update(json.loads(line)["run_at"] for line in f)
    return min(stamps)


def tool_bin_dir(tmp, corvane=None):
    """A directory with corvane (or the program given in its place) and
    corvane-report, for PATH."""
    bindir = os.path.join(tmp, "bin")
    os.mkdir(bindir)
    os.symlink(corvane or corvane_bin(), os.path.join(bindir, "corvane"))
    os.symlink(report_bin(), os.path.join(bindir, "corvane-report"))
    os.symlink(CHECK_SHARD, os.path.join(bindir, "corvane-check-shard"))
    return bindir


def wait_for_next_second():
    """Run directories are named after the second they start in."""
    now = time.time()
    time.sleep(1.05 - (now - int(now)))


class SystemdTimerTest(unittest.TestCase):
    SERVICE = os.path.join(DEPLOY, "systemd", "corvane-sweep.service")
    TIMER = os.path.join(DEPLOY, "systemd", "corvane-sweep.timer")

    def unit_settings(self, path):
        settings = {}
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if line and not line.startswith(("#", "[")):
                    key, value = line.split("=", 1)
                    settings.setdefault(key, []).append(value)
        return settings

    def test_units_verify(self):
        if shutil.which("systemd-analyze") is None:
            self.fail("systemd-analyze is not installed (scripts/setup.sh --test installs it)")
        proc = subprocess.run(["systemd-analyze", "verify", self.SERVICE, self.TIMER],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        timer = self.unit_settings(self.TIMER)
        self.assertEqual(timer["Persistent"], ["true"])

    def service_commands(self, tmp):
        """The service's environment (the programs pointed at this build, the
        metrics file at a directory of the test) and its command lines as
        the shell gets them, and its state directory."""
        corvane_bin()
        service = self.unit_settings(self.SERVICE)
        env = dict(v.split("=", 1) for v in service["Environment"])
        self.assertIn("CORVANE_RATE", env)
        self.assertIn("CORVANE_CHECK_SHARD", env)
        # Progress lines for the journal, metrics for node_exporter's
        # textfile collector, in the directory Debian's package reads.
        self.assertEqual(env["CORVANE_PROGRESS"], "lines")
        textfile = "/var/lib/prometheus/node-exporter"
        self.assertEqual(os.path.dirname(env["CORVANE_METRICS"]), textfile)
        self.assertEqual(service["ReadWritePaths"], ["-" + textfile])
        os.mkdir(os.path.join(tmp, "textfile"))
        env.update(CORVANE=corvane_bin(), CORVANE_REPORT=report_bin(),
                   CORVANE_CHECK_SHARD=CHECK_SHARD,
                   CORVANE_METRICS=os.path.join(tmp, "textfile", "corvane-0.prom"))
        # systemd's own escapes: "$$" is a "$" and "%%" a "%" for the shell.
        commands = [shlex.split(line.replace("$$", "$").replace("%%", "%"))
                    for line in service["ExecStart"]]
        state = os.path.join(tmp, "state")  # WorkingDirectory=%S/corvane
        os.mkdir(state)
        return env, commands, state

    def test_two_runs_at_once_then_the_page(self):
        """The sweep's command line twice at once in one state directory (a
        second instance of the unit, or the command run by hand beside it):
        two runs, each in a directory of its own with its archive, each
        holding one whole run; then the page over both."""
        tmp = tempfile.mkdtemp(prefix="corvane-systemd-e2e-")
        self.addCleanup(shutil.rmtree, tmp, True)
        env, commands, state = self.service_commands(tmp)
        recorder, record_env = recording_corvane(tmp)
        env.update(record_env, CORVANE=recorder)
        with FakeExchange(market(3, 2)) as ex:
            single = SingleRun(ex, tmp)
            sweeps = [subprocess.Popen(commands[0], cwd=state, env=corvane_env(ex, env),
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE) for _ in range(2)]
            for proc in sweeps:
                out, err = proc.communicate(timeout=600)
                self.assertEqual((proc.returncode, out, without_progress(err)), (0, b"", b""))
        proc = subprocess.run(commands[1], cwd=state, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        runs = sorted(os.listdir(os.path.join(state, "runs")))
        self.assertEqual(len(runs), 2)
        for run in runs:
            run_dir = os.path.join(state, "runs", run)
            self.assertEqual(sorted(os.listdir(run_dir)), sorted(shard_file_names(1) + ["archive"]))
            assert_shards_match(self, run_dir, 1, single)
        self.assertEqual(sorted(history_runs(os.path.join(state, "history.html"))),
                         sorted(earliest_stamp(os.path.join(state, "runs", r)) for r in runs))
        self.assertEqual([s[:2] for s in recorded_starts(tmp)],
                         [("lines", env["CORVANE_METRICS"])] * 2)

    def test_run_whose_series_failed_stays_out_of_runs(self):
        """Every candle request fails: corvane exits 0, the shard check fails
        the first command line (and so the unit, before the page), and the
        run is kept in runs-failed/, not promoted into runs/."""
        tmp = tempfile.mkdtemp(prefix="corvane-systemd-e2e-")
        self.addCleanup(shutil.rmtree, tmp, True)
        env, commands, state = self.service_commands(tmp)
        env.update(FAILING_CANDLES_ENV)
        with FakeExchange(FAILING_CANDLES) as ex:
            proc = subprocess.run(commands[0], cwd=state, env=corvane_env(ex, env),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=600)
        self.assertEqual(proc.returncode, 3, proc.stderr)
        self.assertIn(too_many_failed(0, 14, 14), proc.stderr)
        self.assertEqual(os.listdir(os.path.join(state, "runs")), [])
        (run,) = os.listdir(os.path.join(state, "runs-failed"))
        self.assertIn(b"kept in runs-failed/%s\n" % run.encode(), proc.stderr)
        self.assertEqual(sorted(os.listdir(os.path.join(state, "runs-failed", run))),
                         sorted(shard_file_names(1) + ["archive"]))
        with open(os.path.join(state, "runs-failed", run, "summary-0.json"), "rb") as f:
            self.assertEqual(json.load(f)["failed"], 14)
        self.assertTrue(os.path.exists(os.path.join(state, "runs-failed", run, "archive",
                                                    "manifest.json")))
        self.assertFalse(os.path.exists(os.path.join(state, "history.html")))


class KubernetesCronJobTest(unittest.TestCase):
    maxDiff = None
    MANIFEST = os.path.join(DEPLOY, "kubernetes", "corvane-cronjob.yaml")

    @classmethod
    def setUpClass(cls):
        import yaml
        with open(cls.MANIFEST, encoding="utf-8") as f:
            cls.sweep, cls.history = list(yaml.safe_load_all(f))

    @staticmethod
    def body(obj):
        return obj["sp" "ec"]  # the member holding a Kubernetes object's desired state

    def pod(self, cronjob):
        job = self.body(self.body(cronjob)["jobTemplate"])
        (container,) = self.body(job["template"])["containers"]
        return job, container

    def test_schedule_settings(self):
        for cronjob in (self.sweep, self.history):
            settings = self.body(cronjob)
            self.assertEqual(cronjob["kind"], "CronJob")
            self.assertEqual(settings["concurrencyPolicy"], "Forbid")
            self.assertGreater(settings["successfulJobsHistoryLimit"], 0)
            self.assertGreater(settings["failedJobsHistoryLimit"], 0)
        job, container = self.pod(self.sweep)
        env = {e["name"]: e for e in container["env"]}
        self.assertEqual(job["completionMode"], "Indexed")
        self.assertEqual(env["SHARDS"]["value"], str(job["completions"]))
        self.assertEqual(env["RUN"]["valueFrom"]["fieldRef"]["fieldPath"],
                         "metadata.labels['batch.kubernetes.io/job-name']")
        self.assertEqual(env["JOB_UID"]["valueFrom"]["fieldRef"]["fieldPath"],
                         "metadata.labels['batch.kubernetes.io/controller-uid']")
        self.assertEqual(env["CORVANE_PROGRESS"]["value"], "lines")
        _, report = self.pod(self.history)
        report_env = {e["name"]: e.get("value") for e in report["env"]}
        self.assertEqual(report_env["SHARDS"], str(job["completions"]))

    def command(self, container, volume):
        argv = container["command"] + container["args"]
        return [a.replace("/results/", volume + "/").replace("/results ", volume + " ")
                for a in argv]

    def test_scheduled_runs_and_history(self):
        """Two Jobs under one name (the second created by hand once the first
        was deleted, while its pods still ran) at once, then a third whose
        pod failed; the page holds the first two."""
        job, container = self.pod(self.sweep)
        _, report = self.pod(self.history)
        shards = job["completions"]
        tmp = tempfile.mkdtemp(prefix="corvane-cronjob-e2e-")
        self.addCleanup(shutil.rmtree, tmp, True)
        volume = os.path.join(tmp, "volume")
        os.mkdir(volume)
        recorder, record_env = recording_corvane(tmp)
        path = tool_bin_dir(tmp, recorder) + os.pathsep + os.environ.get("PATH", "")
        env = {e["name"]: e["value"] for e in container["env"] if "value" in e}
        env.update(record_env, PATH=path)
        uids = ("0b6f3c1e-5d2a-4e8b-9f41-7a2c9d0e6b13", "c94d2e7a-1f3b-4a6c-8e5d-2b7f0a9c1d48",
                "5e0a7b3c-9d1f-4c2e-8a6b-3f7d1e9c0b25")
        scheduled = [(("corvane-sweep-29441295", uids[0], range(shards)),
                      ("corvane-sweep-29441295", uids[1], range(shards))),
                     (("corvane-sweep-29444175", uids[2], range(shards - 1)),)]  # a pod failed
        with FakeExchange(market(5, 3)) as ex:
            single = SingleRun(ex, tmp)
            for at_once in scheduled:
                pods = [subprocess.Popen(self.command(container, volume), cwd=tmp,
                                         env=corvane_env(ex, dict(env, RUN=name, JOB_UID=uid,
                                                                  JOB_COMPLETION_INDEX=str(i))),
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE)
                        for name, uid, indexes in at_once for i in indexes]
                for pod in pods:
                    out, err = pod.communicate(timeout=600)
                    self.assertEqual((pod.returncode, out, without_progress(err)), (0, b"", b""))
        complete = [os.path.join(volume, "runs", "%s-%s" % (name, uid))
                    for name, uid, _ in scheduled[0]]
        for run in complete:
            self.assertEqual(sorted(f for f in os.listdir(run) if not f.startswith(".")),
                             shard_file_names(shards, "archive-%d"))
            assert_shards_match(self, run, shards, single)
        # Progress lines, and the metrics of index i in the same file
        # whatever the run.
        starts = recorded_starts(tmp)
        self.assertEqual({p for p, _, _ in starts}, {"lines"})
        self.assertEqual(sorted({m for _, m, _ in starts}),
                         [os.path.join(volume, "metrics", "corvane-%d.prom" % i)
                          for i in range(shards)])
        report_env = {e["name"]: e["value"] for e in report["env"]}
        proc = subprocess.run(self.command(report, volume), cwd=tmp,
                              env=dict(os.environ, PATH=path, **report_env),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=600)
        self.assertEqual((proc.returncode, proc.stderr.decode()), (0, ""))
        self.assertEqual(sorted(history_runs(os.path.join(volume, "history.html"))),
                         sorted(earliest_stamp(d) for d in complete))


# Stands in for sbatch: records its arguments and CORVANE_OUTDIR (one line a
# call, NUL between the words) and answers --parsable with a job id.
RECORDING_SBATCH = """#!/bin/sh
{ printf '%s\\0' "$CORVANE_OUTDIR" "$@"; printf '\\n'; } >> "$SBATCH_RECORD"
echo 4711
"""


class SlurmScheduleNamesTest(unittest.TestCase):
    def test_runs_directory_is_a_name_not_a_pattern(self):
        """sbatch reads --output as a pattern ("%j", "%x", ...): a RUNS that
        holds "%" still gets the logs in its own run directory, and the
        array gets the directory as written. No cluster needed."""
        with tempfile.TemporaryDirectory() as tmp:
            bindir = os.path.join(tmp, "bin")
            os.mkdir(bindir)
            with open(os.path.join(bindir, "sbatch"), "w") as f:
                f.write(RECORDING_SBATCH)
            os.chmod(os.path.join(bindir, "sbatch"), 0o755)
            record = os.path.join(tmp, "calls")
            env = dict(os.environ, PATH=bindir + os.pathsep + os.environ["PATH"],
                       SBATCH_RECORD=record, CORVANE_RUNS="runs %j 100%", SHARDS="2")
            proc = subprocess.run(["bash", SlurmScheduleTest.SCHEDULE], cwd=tmp, env=env,
                                  capture_output=True, timeout=60)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            with open(record, "rb") as f:
                calls = [line.rstrip(b"\0").split(b"\0") for line in f.read().splitlines()]
            (run,) = os.listdir(os.path.join(tmp, "runs %j 100%"))
        escaped = "runs %%j 100%%/" + run
        outdir, *array_args = (w.decode() for w in calls[0])
        self.assertEqual(outdir, "runs %j 100%/" + run)
        self.assertIn("--output=%s/slurm-%%A_%%a.log" % escaped, array_args)
        self.assertIn("--output=%s/slurm-report-%%j.log" % escaped,
                      [w.decode() for w in calls[1]])


class SlurmScheduleTest(unittest.TestCase):
    SCHEDULE = os.path.join(DEPLOY, "slurm", "corvane-schedule.sh")
    TASKS = 2

    def test_two_runs_at_once_then_their_report_jobs(self):
        """The schedule started twice at once (the same second, into one
        RUNS): two arrays, each in a run directory of its own, each holding
        one whole run; each report job marks its run complete, and the page
        drawn last holds both."""
        corvane_bin()
        from e2e.slurm_cluster import SlurmCluster
        cluster = self.enterContext(SlurmCluster())
        tmp = tempfile.mkdtemp(prefix="corvane-slurm-schedule-e2e-")
        self.addCleanup(shutil.rmtree, tmp, True)
        recorder, record_env = recording_corvane(tmp)
        with FakeExchange(market(11, 2)) as ex:
            single = SingleRun(ex, tmp)
            env = cluster.env(corvane_env(ex, dict(record_env, **{
                "CORVANE": recorder, "CORVANE_REPORT": report_bin(),
                "CORVANE_CHECK_SHARD": CHECK_SHARD, "SHARDS": str(self.TASKS)})))
            env.pop("CORVANE_PROGRESS", None)
            schedules = [subprocess.Popen(["bash", self.SCHEDULE], cwd=tmp, env=env,
                                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE) for _ in range(2)]
            runs, reports = [], []
            for proc in schedules:
                out, err = proc.communicate(timeout=120)
                self.assertEqual(proc.returncode, 0, err)
                m = re.match(rb"run (runs/\S+/sweep-\d+): array job (\d+), report job (\d+)\n",
                             out)
                self.assertIsNotNone(m, out)
                runs.append(os.path.join(tmp, m.group(1).decode()))
                reports.append(int(m.group(3)))
            # Waits until both report jobs have ended.
            done = cluster.sbatch(["--wait", "--dependency=afterany:%d:%d" % tuple(reports),
                                   "--output=/dev/null", "--wrap", "true"], cwd=tmp, timeout=300)
            self.assertEqual(done.returncode, 0, done.stderr + cluster.logs().encode())
        for run, report in zip(runs, reports):
            logs = {}
            for name in os.listdir(os.path.dirname(run)):
                if name.endswith(".log"):
                    with open(os.path.join(os.path.dirname(run), name), "rb") as f:
                        logs[name] = without_progress(f.read())
            self.assertEqual(logs["slurm-report-%d.log" % report], b"")
            self.assertTrue(os.path.exists(os.path.join(run, ".complete")))
            self.assertEqual(sorted(f for f in os.listdir(run)
                                    if not f.startswith(".") and not f.endswith(".prom")),
                             shard_file_names(self.TASKS, "archive-%d"))
            assert_shards_match(self, run, self.TASKS, single)
        self.assertEqual(sorted(history_runs(os.path.join(tmp, "runs", "history.html"))),
                         sorted(earliest_stamp(d) for d in runs))
        # The metrics of task i in the same file whatever the run.
        starts = recorded_starts(tmp)
        self.assertEqual(sorted(m for _, m, _ in starts),
                         sorted("runs/metrics/corvane-%d.prom" % i
                                for i in range(self.TASKS) for _ in runs))
        self.assertEqual({p for p, _, _ in starts}, {"lines"})


if __name__ == "__main__":
    unittest.main()
