"""The Slurm job array recipe of deploy/, submitted unchanged to a real
single-node Slurm cluster on 127.0.0.1: four array tasks hold exactly the
lines of one unsharded run, and a failed task fails sbatch --wait."""

import json
import os
import re
import shutil
import tempfile
import unittest

from e2e.harness import FakeExchange, corvane_bin, corvane_env
from e2e.shard_check import SingleRun, assert_shards_match, shard_file_names
from e2e.slurm_cluster import SlurmCluster

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
RECIPE = os.path.join(ROOT, "deploy", "slurm", "corvane-array.sbatch")
TASKS = 4
SBATCH_TIMEOUT_S = 300


class SlurmArrayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        corvane_bin()
        cls.cluster = cls.enterClassContext(SlurmCluster())

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="corvane-slurm-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def submit(self, exchange, outdir):
        """Submits the recipe as the header says (from a directory holding
        results/ for the task logs) and waits for the whole array. Returns
        the sbatch process and the task logs' paths by task."""
        os.mkdir(os.path.join(self.tmp, "results"))
        env = corvane_env(exchange, {"CORVANE": corvane_bin(), "CORVANE_OUTDIR": outdir})
        proc = self.cluster.sbatch(["--wait", "--array=0-%d" % (TASKS - 1), RECIPE],
                                   cwd=self.tmp, env_extra=env, timeout=SBATCH_TIMEOUT_S)
        m = re.match(rb"Submitted batch job (\d+)\n", proc.stdout)
        self.assertIsNotNone(m, proc.stdout + proc.stderr)
        job = int(m.group(1))
        logs = [os.path.join(self.tmp, "results", "slurm-%d_%d.log" % (job, i))
                for i in range(TASKS)]
        return proc, logs

    def test_four_tasks_equal_one_run(self):
        # Instruments that fail the filter sit between the good ones, so the
        # shards (by position in the full list) are uneven.
        market = {"market": {"seed": 21, "symbols": 9, "extra_instruments": True}}
        outdir = os.path.join(self.tmp, "sweep")  # the recipe creates it
        with FakeExchange(market) as ex:
            single = SingleRun(ex, self.tmp)
            proc, logs = self.submit(ex, outdir)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode() + self.cluster.logs())
        for log in logs:
            with open(log, "rb") as f:
                self.assertEqual(f.read(), b"", log)  # nothing extra under a scheduler
        self.assertEqual(sorted(os.listdir(outdir)), shard_file_names(TASKS))
        assert_shards_match(self, outdir, TASKS, single)

    def test_failed_task_fails_the_wait(self):
        # Task 2 cannot create its results file; the other three run.
        market = {"market": {"seed": 5, "symbols": 4, "extra_instruments": False}}
        outdir = os.path.join(self.tmp, "sweep")
        os.makedirs(os.path.join(outdir, "results-2.jsonl"))
        with FakeExchange(market) as ex:
            proc, logs = self.submit(ex, outdir)
        self.assertEqual(proc.returncode, 2, proc.stderr)
        with open(logs[2], encoding="utf-8") as f:
            self.assertIn("results-2.jsonl", f.read())
        for i in (0, 1, 3):
            with open(os.path.join(outdir, "summary-%d.json" % i), encoding="utf-8") as f:
                self.assertEqual(json.load(f)["shard"], i)


if __name__ == "__main__":
    unittest.main()
