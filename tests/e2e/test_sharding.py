"""The GNU parallel recipe of deploy/: four shards of one sweep hold exactly
the lines of a single unsharded run, and their summaries add up to its
summary."""

import collections
import glob
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from e2e.harness import FakeExchange, corvane_bin, corvane_env, run_corvane

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
RECIPE = os.path.join(ROOT, "deploy", "parallel", "run-shards.sh")
COUNTED = ("symbols", "combos", "failed", "trades", "wins", "losses")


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


class ShardingTest(unittest.TestCase):
    def test_four_shards_equal_one_run(self):
        if shutil.which("parallel") is None:
            self.fail("GNU parallel is not installed (scripts/setup.sh --test installs it)")
        report = os.path.join(os.path.dirname(corvane_bin()), "corvane-report")
        # Instruments that fail the filter sit between the good ones, so the
        # shards (by position in the full list) are uneven.
        market = {"market": {"seed": 21, "symbols": 9, "extra_instruments": True}}
        with tempfile.TemporaryDirectory() as tmp, FakeExchange(market) as ex:
            rc, out, err = run_corvane(["-out", "single.jsonl", "-trades-out", "single-trades.jsonl"],
                                       ex, cwd=tmp)
            self.assertEqual(rc, 0, err)
            single = json.loads(out)

            env = corvane_env(ex, {"CORVANE": corvane_bin(), "CORVANE_REPORT": report})
            proc = subprocess.run(["bash", RECIPE, "4", "shards"], cwd=tmp, env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
            self.assertEqual(proc.returncode, 0, proc.stderr)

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
            self.assertTrue(os.path.getsize(os.path.join(tmp, "shards", "report.html")) > 0)


if __name__ == "__main__":
    unittest.main()
