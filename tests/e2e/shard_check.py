"""Checks shared by the tests of the deploy/ recipes: one unsharded run of a
market to compare with, and the comparison of a recipe's per-shard files
with it (same lines as multisets, summaries that add up, a merged report)."""

import json
import os
import subprocess

from e2e.harness import run_corvane
from e2e.test_report import report_bin, totals
from e2e.test_sharding import COUNTED, lines_without_stamp

# Every recipe writes these three files per shard i into its output directory.
SHARD_FILES = ("results-%d.jsonl", "trades-%d.jsonl", "summary-%d.json")

# Two symbols whose every candle request gets HTTP 500: each run still ends
# with exit status 0 and "failed": 7 per symbol, which the recipes' summary
# check must turn into a failed shard. With the extra instruments left out,
# the two symbols sit at positions 0 and 1, one in each of two shards.
FAILING_CANDLES = {
    "market": {"seed": 5, "symbols": 2, "extra_instruments": False},
    "routes": [{"path": "/api/v5/market/candles",
                "responses": [{"status": 500, "body": "busy"}]}],
}
# The concurrent download retries the failing series side by side (3 s of
# retry pauses in all) instead of one after the other (3 s per series).
FAILING_CANDLES_ENV = {"CORVANE_RATE": "50"}
CHECK_SHARD = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "deploy", "check-shard.sh")


def too_many_failed(shard, failed, series):
    """The line of the summary check that fails a shard."""
    return ("check-shard: shard %d: %d of %d series failed" % (shard, failed, series)).encode()


def shard_file_names(shards, archive=None):
    """The files of a recipe's shards, with each shard's archive when the
    recipe keeps one by the given pattern (its %d the shard)."""
    patterns = SHARD_FILES + ((archive,) if archive else ())
    return sorted(pattern % i for i in range(shards) for pattern in patterns)


class SingleRun:
    """One unsharded run against exchange, written into directory."""

    def __init__(self, exchange, directory):
        self.results = os.path.join(directory, "single.jsonl")
        self.trades = os.path.join(directory, "single-trades.jsonl")
        rc, out, err = run_corvane(["-out", self.results, "-trades-out", self.trades],
                                   exchange, cwd=directory)
        if rc != 0:
            raise AssertionError("unsharded run failed: %s" % err.decode())
        self.summary = json.loads(out)


def read_summaries(outdir, shards):
    summaries = []
    for i in range(shards):
        with open(os.path.join(outdir, "summary-%d.json" % i), encoding="utf-8") as f:
            summaries.append(json.load(f))
    return summaries


def assert_shards_match(test, outdir, shards, single):
    """The shards in outdir hold exactly the single run's result and trade
    lines, their summaries add up to its summary, and corvane-report merges
    them into the single run's totals."""
    results = [os.path.join(outdir, "results-%d.jsonl" % i) for i in range(shards)]
    trades = [os.path.join(outdir, "trades-%d.jsonl" % i) for i in range(shards)]
    test.assertEqual(lines_without_stamp(results), lines_without_stamp([single.results]))
    test.assertEqual(lines_without_stamp(trades), lines_without_stamp([single.trades]))

    summaries = read_summaries(outdir, shards)
    test.assertEqual([(s["shard"], s["shards"]) for s in summaries],
                     [(i, shards) for i in range(shards)])
    for key in COUNTED:
        test.assertEqual(sum(s[key] for s in summaries), single.summary[key], key)

    page = os.path.join(outdir, "report.html")
    args = [report_bin(), "-o", page]
    for path in trades:
        args += ["-trades", path]
    proc = subprocess.run(args + results, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=120)
    test.assertEqual(proc.returncode, 0, proc.stderr)
    with open(page, encoding="utf-8") as f:
        merged = totals(f.read())
    want = {k: single.summary[k] for k in COUNTED}
    want["realized_roi_pct"] = single.summary["realized_roi_pct"]
    test.assertEqual(merged, want)
