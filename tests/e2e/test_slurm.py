"""The Slurm job array recipe of deploy/, submitted unchanged to a real
single-node Slurm cluster on 127.0.0.1: four array tasks hold exactly the
lines of one unsharded run in their sweep's directory, also when a task is
requeued mid-run (it resumes from its job's archive), and a second job
submitted at the same time into the same directory is a sweep of its own;
each task logs progress lines and writes a metrics file of its own; a failed
task fails sbatch --wait, also one whose run failed too many of its series,
or that misses a program."""

import glob
import json
import os
import re
import shutil
import tempfile
import threading
import time
import unittest

from e2e.harness import FakeExchange, corvane_bin, corvane_env
from e2e.shard_check import (CHECK_SHARD, FAILING_CANDLES, FAILING_CANDLES_ENV, SingleRun,
                             assert_shards_match, recorded_starts,
                             recording_corvane, shard_file_names, too_many_failed,
                             without_progress)
from e2e.slurm_cluster import SlurmCluster, run_client

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
RECIPE = os.path.join(ROOT, "deploy", "slurm", "corvane-array.sbatch")
TASKS = 4
SBATCH_TIMEOUT_S = 300
CANDLES = "/api/v5/market/candles"


class SlurmArrayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        corvane_bin()
        cls.cluster = cls.enterClassContext(SlurmCluster())

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="corvane-slurm-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def submit(self, exchange, outdir, tasks=TASKS, env_extra=None, held=None):
        """Submits the recipe as the header says (from a directory holding
        results/ for the task logs) and waits for the whole array. Returns
        the sbatch process, the task logs' paths by task and the job id.
        With held, the job is submitted on hold and released once
        held(job) has returned."""
        os.makedirs(os.path.join(self.tmp, "results"), exist_ok=True)
        env = corvane_env(exchange, dict({"CORVANE": corvane_bin(), "CORVANE_OUTDIR": outdir,
                                          "CORVANE_CHECK_SHARD": CHECK_SHARD},
                                         **(env_extra or {})))
        env.pop("CORVANE_PROGRESS", None)
        args = ["--wait", "--array=0-%d" % (tasks - 1), RECIPE]
        if held is None:
            proc = self.cluster.sbatch(args, cwd=self.tmp, env_extra=env, timeout=SBATCH_TIMEOUT_S)
        else:
            submitted = {}
            waiter = threading.Thread(target=lambda: submitted.update(proc=self.cluster.sbatch(
                ["--hold"] + args, cwd=self.tmp, env_extra=env, timeout=SBATCH_TIMEOUT_S)),
                daemon=True)
            waiter.start()
            job = self.queued_job()
            held(job)
            release = run_client(["scontrol", "release", job], self.cluster.conf_path)
            self.assertEqual(release.returncode, 0, release.stderr)
            waiter.join(SBATCH_TIMEOUT_S + 30)
            proc = submitted["proc"]
        m = re.match(rb"Submitted batch job (\d+)\n", proc.stdout)
        self.assertIsNotNone(m, proc.stdout + proc.stderr)
        job = int(m.group(1))
        logs = [os.path.join(self.tmp, "results", "slurm-%d_%d.log" % (job, i))
                for i in range(tasks)]
        return proc, logs, job

    def queued_job(self):
        """The job id of the one array in the queue, once it is there."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            queue = run_client(["squeue", "--noheader", "--format=%F"], self.cluster.conf_path)
            if queue.stdout.split():
                return queue.stdout.split()[0].decode()
            time.sleep(0.05)
        self.fail("no job in the queue")

    def test_two_sweeps_at_once_each_equal_one_run(self):
        """Two arrays submitted at the same time into one CORVANE_OUTDIR
        are two sweeps, each in its job's directory: each holds exactly the
        lines of one unsharded run, one run stamp a file, the exchange is
        asked for every series by each, and each task was started with
        progress lines and a metrics file of its own."""
        # Instruments that fail the filter sit between the good ones, so the
        # shards (by position in the full list) are uneven.
        market = {"market": {"seed": 21, "symbols": 9, "extra_instruments": True}}
        outdir = os.path.join(self.tmp, "sweep")  # the recipe creates it
        recorder, env = recording_corvane(self.tmp)
        env["CORVANE"] = recorder
        with FakeExchange(market) as ex:
            single = SingleRun(ex, self.tmp)
            before = len(ex.requests(CANDLES))
            submitted = [None, None]

            def submit(k):
                submitted[k] = self.submit(ex, outdir, env_extra=env)
            waiters = [threading.Thread(target=submit, args=(k,), daemon=True) for k in (0, 1)]
            for waiter in waiters:
                waiter.start()
            for waiter in waiters:
                waiter.join(SBATCH_TIMEOUT_S + 30)
            requests = len(ex.requests(CANDLES)) - before
        jobs = []
        for proc, logs, job in submitted:
            self.assertEqual(proc.returncode, 0, proc.stderr.decode() + self.cluster.logs())
            for log in logs:
                with open(log, "rb") as f:
                    self.assertEqual(without_progress(f.read()), b"", log)  # nothing else
            jobs.append(job)
        self.assertEqual(requests, 2 * single.summary["symbols"] * 7)
        self.assertEqual(sorted(os.listdir(outdir)), sorted("sweep-%d" % job for job in jobs))
        for job in jobs:
            sweep = os.path.join(outdir, "sweep-%d" % job)
            self.assertEqual(sorted(f for f in os.listdir(sweep) if not f.endswith(".prom")),
                             shard_file_names(TASKS, "archive-%d"))
            assert_shards_match(self, sweep, TASKS, single)
        self.assertEqual(sorted((progress, metrics) for progress, metrics, _ in recorded_starts(self.tmp)),
                         sorted(("lines", os.path.join(outdir, "sweep-%d" % job, "corvane-%d.prom" % i))
                                for job in jobs for i in range(TASKS)))

    def test_requeued_task_resumes(self):
        """Task 1 is requeued mid-run, as a preemption would: it starts again
        and resumes its run, the shards still hold one unsharded run, and
        the exchange is asked fewer times than a restart would ask it."""
        # Slow answers keep task 1 running while it is requeued.
        market = {"market": {"seed": 21, "symbols": 9, "extra_instruments": True,
                             "latency_ms": 60}}
        outdir = os.path.join(self.tmp, "sweep")
        archived = os.path.join(outdir, "sweep-*", "archive-1", "series", "*")
        with FakeExchange(market) as ex:
            single = SingleRun(ex, self.tmp)
            before = len(ex.requests(CANDLES))
            submitted = {}
            waiter = threading.Thread(
                target=lambda: submitted.update(result=self.submit(ex, outdir)), daemon=True)
            waiter.start()
            deadline = time.monotonic() + SBATCH_TIMEOUT_S
            while len(glob.glob(archived)) < 3:
                self.assertLess(time.monotonic(), deadline, "task 1 archived no series")
                time.sleep(0.005)
            job = self.queued_job()
            requeue = run_client(["scontrol", "requeue", job + "_1"], self.cluster.conf_path)
            self.assertEqual(requeue.returncode, 0, requeue.stderr)
            self.start_now_when_pending(job + "_1")
            waiter.join(SBATCH_TIMEOUT_S + 30)
            proc, logs, job = submitted["result"]
            requests = len(ex.requests(CANDLES)) - before
        self.assertEqual(proc.returncode, 0, proc.stderr.decode() + self.cluster.logs())
        sweep = os.path.join(outdir, "sweep-%d" % job)
        assert_shards_match(self, sweep, TASKS, single, charts=False)
        with open(logs[1], encoding="utf-8") as f:
            log = f.read()
        m = re.search(r"event=resuming time=\S+ run_at=\S+ archive=%s archived=(\d+) "
                      r"series=(\d+)\n" % re.escape(os.path.join(sweep, "archive-1")), log)
        self.assertIsNotNone(m, log)
        self.assertGreaterEqual(int(m.group(1)), 3)
        # A restart would have asked again for every series archived before
        # the requeue; a resumed run asks at most for the one in flight.
        self.assertLessEqual(requests, single.summary["symbols"] * 7 + 1)

    def start_now_when_pending(self, task):
        """Slurm holds a requeued job back for a while (its reason reads
        BeginTime); the test lets it start as soon as it is pending again."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            state = run_client(["squeue", "--noheader", "--jobs=" + task, "--format=%T"],
                               self.cluster.conf_path).stdout.strip()
            if state == b"PENDING":
                update = run_client(["scontrol", "update", "JobId=" + task, "StartTime=now"],
                                    self.cluster.conf_path)
                self.assertEqual(update.returncode, 0, update.stderr)
                return
            time.sleep(0.1)
        self.fail("the requeued task never became pending again")

    def test_failed_task_fails_the_wait(self):
        # Task 2 cannot create its results file; the other three run.
        market = {"market": {"seed": 5, "symbols": 4, "extra_instruments": False}}
        outdir = os.path.join(self.tmp, "sweep")
        sweeps = []

        def block_results_2(job):
            sweeps.append(os.path.join(outdir, "sweep-" + job))
            os.makedirs(os.path.join(sweeps[0], "results-2.jsonl"))
        with FakeExchange(market) as ex:
            proc, logs, _ = self.submit(ex, outdir, held=block_results_2)
        self.assertEqual(proc.returncode, 2, proc.stderr)
        with open(logs[2], encoding="utf-8") as f:
            self.assertIn("results-2.jsonl", f.read())
        for i in (0, 1, 3):
            with open(os.path.join(sweeps[0], "summary-%d.json" % i), encoding="utf-8") as f:
                self.assertEqual(json.load(f)["shard"], i)

    def test_task_that_failed_too_many_series_fails_the_wait(self):
        # Each of the two tasks holds one symbol whose seven series all fail;
        # corvane itself ends with exit status 0.
        outdir = os.path.join(self.tmp, "sweep")
        with FakeExchange(FAILING_CANDLES) as ex:
            proc, logs, _ = self.submit(ex, outdir, tasks=2, env_extra=FAILING_CANDLES_ENV)
        self.assertEqual(proc.returncode, 3, proc.stderr)
        for i, log in enumerate(logs):
            with open(log, "rb") as f:
                self.assertIn(too_many_failed(i, 7, 7), f.read())

    def test_missing_program_is_named(self):
        outdir = os.path.join(self.tmp, "sweep")
        proc, logs, _ = self.submit(None, outdir, tasks=1,
                                 env_extra={"CORVANE": os.path.join(self.tmp, "no-corvane")})
        self.assertEqual(proc.returncode, 127, proc.stderr)
        with open(logs[0], "rb") as f:
            self.assertIn(b"corvane-array: %s not found" % os.path.join(self.tmp, "no-corvane")
                          .encode(), f.read())
        self.assertFalse(os.path.exists(outdir))


if __name__ == "__main__":
    unittest.main()
