"""The recipes of deploy/ that run the sweep on a schedule, each writing one
run directory per scheduled run and then the history page over the last
runs: the systemd service and timer (checked by systemd-analyze verify, the
service's command lines run in a shell against the fake exchange), the
Kubernetes CronJob (no cluster here: its pods' command lines run in a shell
as the pods would, for two scheduled Jobs and one that failed), and the Slurm
schedule (the array and the report job that depends on it, on the throwaway
cluster). Each run's markets differ, and the page must hold every complete
run and nothing else."""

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
from e2e.shard_check import (CHECK_SHARD, FAILING_CANDLES, FAILING_CANDLES_ENV,
                             shard_file_names, too_many_failed)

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


def tool_bin_dir(tmp):
    """A directory with corvane and corvane-report, for PATH."""
    bindir = os.path.join(tmp, "bin")
    os.mkdir(bindir)
    os.symlink(corvane_bin(), os.path.join(bindir, "corvane"))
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
        """The service's environment (the programs pointed at this build) and
        its command lines as the shell gets them, and its state directory."""
        corvane_bin()
        service = self.unit_settings(self.SERVICE)
        env = dict(v.split("=", 1) for v in service["Environment"])
        self.assertIn("CORVANE_RATE", env)
        self.assertIn("CORVANE_CHECK_SHARD", env)
        env.update(CORVANE=corvane_bin(), CORVANE_REPORT=report_bin(),
                   CORVANE_CHECK_SHARD=CHECK_SHARD)
        # systemd's own escapes: "$$" is a "$" and "%%" a "%" for the shell.
        commands = [shlex.split(line.replace("$$", "$").replace("%%", "%"))
                    for line in service["ExecStart"]]
        state = os.path.join(tmp, "state")  # WorkingDirectory=%S/corvane
        os.mkdir(state)
        return env, commands, state

    def test_service_command_lines_run_twice(self):
        tmp = tempfile.mkdtemp(prefix="corvane-systemd-e2e-")
        self.addCleanup(shutil.rmtree, tmp, True)
        env, commands, state = self.service_commands(tmp)
        for seed, symbols in ((3, 2), (4, 3)):
            wait_for_next_second()
            with FakeExchange(market(seed, symbols)) as ex:
                for argv in commands:
                    proc = subprocess.run(argv, cwd=state, env=corvane_env(ex, env),
                                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, timeout=600)
                    self.assertEqual(proc.returncode, 0, proc.stderr)
        runs = sorted(os.listdir(os.path.join(state, "runs")))
        self.assertEqual(len(runs), 2)
        for run in runs:
            self.assertEqual(sorted(os.listdir(os.path.join(state, "runs", run))),
                             shard_file_names(1))
            self.assertTrue(os.path.exists(os.path.join(state, "archive", run, "manifest.json")))
        self.assertEqual(history_runs(os.path.join(state, "history.html")),
                         [earliest_stamp(os.path.join(state, "runs", r)) for r in reversed(runs)])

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
                         shard_file_names(1))
        with open(os.path.join(state, "runs-failed", run, "summary-0.json"), "rb") as f:
            self.assertEqual(json.load(f)["failed"], 14)
        self.assertTrue(os.path.exists(os.path.join(state, "archive", run, "manifest.json")))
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
        _, report = self.pod(self.history)
        report_env = {e["name"]: e.get("value") for e in report["env"]}
        self.assertEqual(report_env["SHARDS"], str(job["completions"]))

    def command(self, container, volume):
        argv = container["command"] + container["args"]
        return [a.replace("/results/", volume + "/").replace("/results ", volume + " ")
                for a in argv]

    def test_scheduled_runs_and_history(self):
        job, container = self.pod(self.sweep)
        _, report = self.pod(self.history)
        shards = job["completions"]
        tmp = tempfile.mkdtemp(prefix="corvane-cronjob-e2e-")
        self.addCleanup(shutil.rmtree, tmp, True)
        volume = os.path.join(tmp, "volume")
        os.mkdir(volume)
        path = tool_bin_dir(tmp) + os.pathsep + os.environ.get("PATH", "")
        env = {e["name"]: e["value"] for e in container["env"] if "value" in e}
        scheduled = [("corvane-sweep-29441295", (5, 3), range(shards)),
                     ("corvane-sweep-29442735", (6, 4), range(shards)),
                     ("corvane-sweep-29444175", (7, 2), range(shards - 1))]  # a pod failed
        for name, (seed, symbols), indexes in scheduled:
            with FakeExchange(market(seed, symbols)) as ex:
                pods = [subprocess.Popen(self.command(container, volume), cwd=tmp,
                                         env=corvane_env(ex, dict(env, RUN=name, PATH=path,
                                                                  JOB_COMPLETION_INDEX=str(i))),
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE) for i in indexes]
                for pod in pods:
                    out, err = pod.communicate(timeout=600)
                    self.assertEqual((pod.returncode, out, err), (0, b"", b""))
        for name, _, indexes in scheduled[:2]:
            run = os.path.join(volume, "runs", name)
            self.assertEqual(sorted(f for f in os.listdir(run) if not f.startswith(".")),
                             shard_file_names(shards))
        report_env = {e["name"]: e["value"] for e in report["env"]}
        proc = subprocess.run(self.command(report, volume), cwd=tmp,
                              env=dict(os.environ, PATH=path, **report_env),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=600)
        self.assertEqual((proc.returncode, proc.stderr.decode()), (0, ""))
        complete = [os.path.join(volume, "runs", name) for name, _, _ in scheduled[:2]]
        self.assertEqual(history_runs(os.path.join(volume, "history.html")),
                         [earliest_stamp(d) for d in reversed(complete)])


class SlurmScheduleTest(unittest.TestCase):
    SCHEDULE = os.path.join(DEPLOY, "slurm", "corvane-schedule.sh")
    TASKS = 2

    def test_report_job_after_the_array(self):
        corvane_bin()
        from e2e.slurm_cluster import SlurmCluster
        cluster = self.enterContext(SlurmCluster())
        tmp = tempfile.mkdtemp(prefix="corvane-slurm-schedule-e2e-")
        self.addCleanup(shutil.rmtree, tmp, True)
        runs = []
        for seed, symbols in ((11, 2), (12, 3)):
            wait_for_next_second()
            with FakeExchange(market(seed, symbols)) as ex:
                env = cluster.env(corvane_env(ex, {
                    "CORVANE": corvane_bin(), "CORVANE_REPORT": report_bin(),
                    "CORVANE_CHECK_SHARD": CHECK_SHARD, "SHARDS": str(self.TASKS)}))
                proc = subprocess.run(["bash", self.SCHEDULE], cwd=tmp, env=env,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, timeout=120)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                m = re.match(rb"run (runs/\S+): array job (\d+), report job (\d+)\n", proc.stdout)
                self.assertIsNotNone(m, proc.stdout)
                run, report = m.group(1).decode(), int(m.group(3))
                runs.append(os.path.join(tmp, run))
                # Waits until the report job has ended.
                done = cluster.sbatch(["--wait", "--dependency=afterany:%d" % report,
                                       "--output=/dev/null", "--wrap", "true"],
                                      cwd=tmp, timeout=300)
                self.assertEqual(done.returncode, 0, done.stderr + cluster.logs().encode())
            logs = {}
            for name in os.listdir(runs[-1]):
                if name.endswith(".log"):
                    with open(os.path.join(runs[-1], name), "rb") as f:
                        logs[name] = f.read()
            self.assertIn("slurm-report-%d.log" % report, logs, logs)
            with open(os.path.join(runs[-1], "slurm-report-%d.log" % report), "rb") as f:
                self.assertEqual(f.read(), b"")
            self.assertTrue(os.path.exists(os.path.join(runs[-1], ".complete")))
        self.assertEqual(history_runs(os.path.join(tmp, "runs", "history.html")),
                         [earliest_stamp(d) for d in reversed(runs)])


if __name__ == "__main__":
    unittest.main()
