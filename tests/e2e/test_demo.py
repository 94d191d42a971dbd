"""The offline demo script as a user runs it: two runs with two seeds into
two directories, then the history page over them, in three commands; and the
demo's own option errors. The demo builds and uses build/release."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DEMO = os.path.join(ROOT, "scripts", "demo.sh")
REPORT = os.path.join(ROOT, "build", "release", "corvane-report")


def run(args, cwd, symbols="2"):
    env = dict(os.environ, DEMO_SYMBOLS=symbols)
    proc = subprocess.run(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=1200)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


class DemoTest(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="corvane-demo-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_a_history_in_three_commands(self):
        # A directory given is taken from where the caller stands.
        for seed, name in (("7", "a"), ("8", "b")):
            rc, out, err = run(["bash", DEMO, "--seed", seed, "--dir", "runs/" + name],
                               self.tmp)
            self.assertEqual(rc, 0, err[-2000:])
            self.assertIn("Report:   %s/runs/%s/report.html" % (self.tmp, name), out)
        summaries = []
        for name in ("a", "b"):
            run_dir = os.path.join(self.tmp, "runs", name)
            self.assertTrue({"sweep.jsonl", "trades.jsonl", "summary.json", "archive",
                             "report.html"} <= set(os.listdir(run_dir)))
            with open(os.path.join(run_dir, "summary.json")) as f:
                summaries.append(json.load(f))
        self.assertNotEqual(summaries[0]["realized_roi_pct"], summaries[1]["realized_roi_pct"])
        rc, _, err = run([REPORT, "-o", "history.html", "runs/a", "runs/b"], self.tmp)
        self.assertEqual((rc, err), (0, ""))
        with open(os.path.join(self.tmp, "history.html")) as f:
            page = f.read()
        self.assertEqual(len(re.findall(r'<tr data-run="', page)), 2)

    def test_a_deep_page_offline(self):
        env = dict(os.environ, DEMO_SYMBOLS="2", CORVANE_CANDLES="1500")
        proc = subprocess.run(["bash", DEMO, "--dir", "deep"], cwd=self.tmp, env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=1200)
        self.assertEqual(proc.returncode, 0, proc.stderr[-2000:])
        self.assertIn(b"CORVANE_CANDLES=1500 CORVANE_REPLAY=", proc.stdout)
        with open(os.path.join(self.tmp, "deep", "sweep.jsonl")) as f:
            lines = [json.loads(l) for l in f]
        self.assertEqual({l["candles"] for l in lines}, {1500})
        with open(os.path.join(self.tmp, "deep", "report.html")) as f:
            self.assertIn("25 hours", f.read())  # the window of 1,500 one-minute candles

    def test_option_errors(self):
        cases = [
            (["--seed", "x"], 'demo: --seed needs a whole number, not "x"'),
            (["--seed=-1"], 'demo: --seed needs a whole number, not "-1"'),
            (["--dir"], "demo: --dir needs a value"),
            (["--dir="], "demo: --dir needs a directory name"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, out, err = run(["bash", DEMO] + args, self.tmp)
                self.assertEqual((rc, out), (2, ""))
                self.assertEqual(err.splitlines()[0], message)
        self.assertEqual(os.listdir(self.tmp), [])


if __name__ == "__main__":
    unittest.main()
