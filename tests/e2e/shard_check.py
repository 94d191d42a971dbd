"""Checks shared by the tests of the deploy/ recipes: one unsharded run of a
market to compare with, the comparison of a recipe's per-shard files with it
(same lines as multisets, one run stamp per file, summaries that add up, the
report of its run directory with charts), and a stand-in for corvane that
records how a recipe started it."""

import json
import os
import re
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


def run_stamps(path):
    """The run stamps of a JSON lines file's lines (each line must parse)."""
    with open(path, "rb") as f:
        return {json.loads(line)["run_at"] for line in f}


def assert_shards_match(test, outdir, shards, single, charts=True):
    """The shards in outdir hold exactly the single run's result and trade
    lines, each file one run's (one run stamp), their summaries add up to its
    summary, and corvane-report, given outdir as a run directory, shows the
    single run's totals and (with charts) the charts of the archives the
    recipe keeps there."""
    results = [os.path.join(outdir, "results-%d.jsonl" % i) for i in range(shards)]
    trades = [os.path.join(outdir, "trades-%d.jsonl" % i) for i in range(shards)]
    test.assertEqual(lines_without_stamp(results), lines_without_stamp([single.results]))
    test.assertEqual(lines_without_stamp(trades), lines_without_stamp([single.trades]))
    summaries = read_summaries(outdir, shards)
    for i, path in enumerate(results + trades):
        stamps = run_stamps(path)
        # (A shard without trades writes an empty trades file.)
        test.assertLessEqual(len(stamps), 1, (path, stamps))
        test.assertTrue(stamps <= {summaries[i % shards]["run_at"]}, (path, stamps))

    test.assertEqual([(s["shard"], s["shards"]) for s in summaries],
                     [(i, shards) for i in range(shards)])
    for key in COUNTED:
        test.assertEqual(sum(s[key] for s in summaries), single.summary[key], key)

    page_path = os.path.join(os.path.dirname(outdir.rstrip("/")), "report-of-%s.html"
                             % os.path.basename(outdir.rstrip("/")))
    proc = subprocess.run([report_bin(), "-o", page_path, outdir], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    test.assertEqual(proc.returncode, 0, proc.stderr)
    with open(page_path, encoding="utf-8") as f:
        page = f.read()
    os.unlink(page_path)
    want = {k: single.summary[k] for k in COUNTED}
    want["realized_roi_pct"] = single.summary["realized_roi_pct"]
    test.assertEqual(totals(page), want)
    if charts:
        test.assertIn('<svg class="sc"', page, "no chart drawn from the run directory's archives")
        test.assertNotIn("in none of the archives given", page)


# Progress lines (CORVANE_PROGRESS=lines, which every recipe turns on) are
# "event=..." lines on standard error, behind a tag where the recipe tags
# its shards' lines; their content is the program's own business.
PROGRESS_LINE = re.compile(rb"^(?:shard \d+/\d+\t)?event=.*\n?", re.M)


def without_progress(text):
    """Standard error or a log with the progress lines taken out."""
    return PROGRESS_LINE.sub(b"", text)


# Stands in for corvane in a recipe: records how the recipe started it (its
# CORVANE_PROGRESS, its CORVANE_METRICS and its arguments, one line a start,
# tab-separated, appended to $RECORD), then runs the real corvane.
RECORDING_CORVANE = """#!/bin/sh
printf '%s\\t%s\\t%s\\n' "${CORVANE_PROGRESS-(unset)}" "${CORVANE_METRICS-(unset)}" "$*" >> "$RECORD"
exec "$REAL_CORVANE" "$@"
"""


def recording_corvane(directory, name="corvane"):
    """Writes the recording stand-in into directory; returns its path and
    the environment it needs (its record in directory)."""
    path = os.path.join(directory, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(RECORDING_CORVANE)
    os.chmod(path, 0o755)
    from e2e.harness import corvane_bin
    return path, {"REAL_CORVANE": corvane_bin(), "RECORD": os.path.join(directory, "started")}


def recorded_starts(directory):
    """How the recording stand-in was started: [(progress, metrics, args)]."""
    with open(os.path.join(directory, "started"), encoding="utf-8") as f:
        return [tuple(line.rstrip("\n").split("\t", 2)) for line in f]
