#!/usr/bin/env python3
"""Times and sizes corvane-report on generated files (no exchange needed).

  scripts/bench_report.py history [--runs 20] [--lines 50000] [--trades N]
                                  [--candles 300] BUILD_DIR
      A history of RUNS run directories of LINES result lines each (two
      shards per run, the sweep's line shape, each with the summary that
      shows it whole), and with --trades a trades file of N lines per run
      spread over series of CANDLES candles: corvane-report's wall time and
      peak RSS over all of them (the page and -json), against a plain Python
      json.loads loop over the same lines in the same run of this script.

  scripts/bench_report.py bounds [--lines 1000000] BUILD_DIR
      Hostile inputs of LINES lines each (every line its own symbol; its own
      strategy, interval and threshold; long names; long error texts; its
      own run stamp; trades with their own exit reason): the page's size and
      corvane-report's peak RSS.

  scripts/bench_report.py charts [--symbols 300] [--keep DIR] BUILD_DIR
      A run of SYMBOLS symbols (7 series each) recorded by corvane against
      the fake exchange with CORVANE_ARCHIVE (kept in DIR when given, and
      taken from there when DIR already holds it): corvane-report's wall
      time, peak RSS and page size without the archive and with it (the
      default selection of charts), and the bytes of each chart.

BUILD_DIR holds corvane-report (use a Release build for timings). Peak RSS
is read by the reaper shared with scripts/bench_run.py.
"""

import argparse
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import e2e.harness  # noqa: E402
from e2e.harness import REAPER, FakeExchange, corvane_env, read_reaped_usage  # noqa: E402

INTERVALS = ["1m", "3m", "5m", "15m", "30m", "1h", "2h"]
STRATEGIES = ["strategy1_baseline", "strategy1_refined", "strategy2_baseline"]
THRESHOLDS = [0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.4, 0.5]


def result_line(run_at, symbol, interval, strategy, threshold, rng, candles):
    trades = rng.randint(0, 12)
    wins = rng.randint(0, trades)
    roi = round(rng.uniform(-40, 40), 2) if trades else 0
    return ('{"run_at":"%s","host":"bench","provider":"okx_public","inst_id":"%s",'
            '"interval":"%s","strategy":"%s","threshold":%r,"candles":%d,"metrics":'
            '{"trades":%d,"wins":%d,"losses":%d,"win_rate":%r,"realized_roi_pct":%r,'
            '"max_drawdown_pct":%r}}\n'
            % (run_at, symbol, interval, strategy, threshold, candles, trades, wins, trades - wins,
               round(wins / trades, 4) if trades else 0, roi, round(rng.uniform(0, 30), 2)))


def write_summary(path, combos, trades):
    """The summary a complete shard prints last: its counts agree with its
    results file, so that the report takes the run as whole."""
    with open(path, "w") as f:
        json.dump({"combos": combos, "failed": 0, "trades": trades}, f)


def write_history(root, runs, lines, candles=300):
    rng = random.Random(19)
    dirs = []
    for r in range(runs):
        run_dir = os.path.join(root, "run-%02d" % r)
        os.mkdir(run_dir)
        dirs.append(run_dir)
        shard_files = [open(os.path.join(run_dir, "results-%d.jsonl" % s), "w") for s in (0, 1)]
        counts = [[0, 0], [0, 0]]  # per shard: result lines, trades
        n = 0
        symbol = 0
        while n < lines:
            for interval in INTERVALS:
                for strategy in STRATEGIES:
                    for threshold in THRESHOLDS:
                        if n == lines:
                            break
                        stamp = "2026-01-%02dT00:00:%02dZ" % (1 + r % 28, symbol % 2)
                        line = result_line(stamp, "S%04d-USDT-SWAP" % symbol, interval,
                                           strategy, threshold, rng, candles)
                        shard_files[symbol % 2].write(line)
                        counts[symbol % 2][0] += 1
                        counts[symbol % 2][1] += json.loads(line)["metrics"]["trades"]
                        n += 1
            symbol += 1
        for f in shard_files:
            f.close()
        for s in (0, 1):
            write_summary(os.path.join(run_dir, "summary-%d.json" % s), *counts[s])
    return dirs


def trade_line(run_at, day_ms, symbol, interval, strategy, threshold, rng, candles):
    entry_index = rng.randint(30, candles - 10)
    exit_index = min(candles - 1, entry_index + rng.randint(1, 40))
    entry = day_ms - (candles - entry_index) * 60000
    return ('{"run_at":"%s","host":"bench","provider":"okx_public","inst_id":"%s",'
            '"interval":"%s","strategy":"%s","threshold":%r,"side":"LONG","entry_time":%d,'
            '"exit_time":%d,"entry_index":%d,"exit_index":%d,"hold_bars":%d,'
            '"entry_price":1.2345,"exit_price":1.2399,"entry_rsi":28.5,"entry_hist":0.0012,'
            '"entry_hist_slope":0.0003,"confidence":0.42,"mfe_roi_pct":%r,"mae_roi_pct":%r,'
            '"realized_roi_pct":%r,"tp_hits":0,"exit_reason":"take_profit"}\n'
            % (run_at, symbol, interval, strategy, threshold, entry,
               entry + (exit_index - entry_index) * 60000, entry_index, exit_index,
               exit_index - entry_index, round(rng.uniform(0, 20), 2),
               round(rng.uniform(-20, 0), 2), round(rng.uniform(-10, 14), 2)))


def write_trades(run_dirs, lines, candles=300):
    """A trades file per run of `lines` trades, entered in the day before the
    run's stamp, for the combinations and symbols of its results files."""
    rng = random.Random(23)
    for r, run_dir in enumerate(run_dirs):
        day_ms = (1767225600 + (r % 28) * 86400) * 1000  # 2026-01-(1 + r % 28)
        stamp = "2026-01-%02dT00:00:00Z" % (1 + r % 28)
        with open(os.path.join(run_dir, "trades-0.jsonl"), "w") as f:
            for i in range(lines):
                combo = i % (len(INTERVALS) * len(STRATEGIES) * len(THRESHOLDS))
                interval = INTERVALS[combo // (len(STRATEGIES) * len(THRESHOLDS))]
                strategy = STRATEGIES[combo // len(THRESHOLDS) % len(STRATEGIES)]
                threshold = THRESHOLDS[combo % len(THRESHOLDS)]
                f.write(trade_line(stamp, day_ms, "S%04d-USDT-SWAP" % (i // 168 % 300),
                                   interval, strategy, threshold, rng, candles))


def python_loop(dirs):
    """(wall s, CPU s, lines) of a plain json.loads loop over the files the
    report reads: the results files and, with --trades, the trades files."""
    start = time.monotonic()
    cpu = time.process_time()
    n = 0
    for d in dirs:
        for name in sorted(os.listdir(d)):
            if name.startswith("results-") or name.startswith("trades-"):
                with open(os.path.join(d, name), encoding="utf-8") as f:
                    for line in f:
                        json.loads(line)
                        n += 1
    return time.monotonic() - start, time.process_time() - cpu, n


def run_report(build, args, cwd):
    usage_file = os.path.join(cwd, "usage")
    start = time.monotonic()
    proc = subprocess.run([sys.executable, "-c", REAPER, usage_file,
                           os.path.join(build, "corvane-report")] + args, cwd=cwd,
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    wall = time.monotonic() - start
    maxrss, utime, stime = read_reaped_usage(usage_file)
    return proc.returncode, wall, utime + stime, maxrss, proc.stderr.decode(errors="replace")


def history(args):
    tmp = tempfile.mkdtemp(prefix="corvane-bench-report-")
    try:
        dirs = write_history(tmp, args.runs, args.lines, args.candles)
        if args.trades:
            write_trades(dirs, args.trades, args.candles)
        size = sum(os.path.getsize(os.path.join(d, f)) for d in dirs for f in os.listdir(d))
        print("%d runs x %d result lines and %d trade lines, %.0f MiB"
              % (args.runs, args.lines, args.trades, size / 2**20))
        # The best of a few rounds of each, taken in turns, so that the load
        # of a shared machine weighs on both alike.
        loop, report = [], []
        for _ in range(args.rounds):
            loop.append(python_loop(dirs))
            rc, wall, cpu, maxrss, err = run_report(
                args.build, ["-o", "page.html", "-json", "figures.json"] + dirs, tmp)
            if rc != 0:
                raise SystemExit("corvane-report exited %d: %s" % (rc, err))
            report.append((wall, cpu, maxrss))
        py_wall, py_cpu = min(w for w, _, _ in loop), min(c for _, c, _ in loop)
        wall, cpu = min(w for w, _, _ in report), min(c for _, c, _ in report)
        print("python json.loads loop over %d lines: %.2f s wall, %.2f s CPU (best of %d)"
              % (loop[0][2], py_wall, py_cpu, args.rounds))
        print("corvane-report history page: %.2f s wall (%.0f%% of the loop's), %.2f s CPU "
              "(%.0f%%), peak RSS %.1f MiB, page %.0f KiB"
              % (wall, 100 * wall / py_wall, cpu, 100 * cpu / py_cpu,
                 max(m for _, _, m in report) / 1024,
                 os.path.getsize(os.path.join(tmp, "page.html")) / 1024))
    finally:
        shutil.rmtree(tmp, True)


def hostile_cases(n):
    """(name, kind, line generator) for the bounds mode."""
    base = json.loads(result_line("2026-01-01T00:00:00Z", "X", "1h", "strategy1_baseline", 0.1,
                                  random.Random(1)))

    def line(**changes):
        rec = dict(base)
        rec.update(changes)
        return json.dumps(rec, separators=(",", ":")) + "\n"

    long_name = "N" * 1000
    grid = [(interval, strategy, threshold) for strategy in STRATEGIES for interval in INTERVALS
            for threshold in THRESHOLDS]
    rng = random.Random(3)

    def grid_line(i):
        interval, strategy, threshold = grid[i % len(grid)]
        return result_line("2026-01-01T00:00:00Z", "S%d-USDT-SWAP" % (i // len(grid)), interval,
                           strategy, threshold, rng)

    def grid_trade(i):
        interval, strategy, threshold = grid[i % len(grid)]
        return json.dumps({"inst_id": "S%d" % (i // 5000), "interval": interval,
                           "strategy": strategy, "threshold": threshold, "side": "LONG",
                           "realized_roi_pct": round(rng.uniform(-20, 20), 2),
                           "exit_reason": "stop_loss"}) + "\n"

    return [
        ("every symbol at every combination", "results", grid_line),
        ("trades of every combination", "trades", grid_trade),
        ("own symbol", "results", lambda i: line(inst_id="S%d-USDT-SWAP" % i)),
        ("own strategy, interval, threshold", "results",
         lambda i: line(strategy="s%d" % i, interval="i%d" % i, threshold=1 + i)),
        ("1 KB names, each its own", "results",
         lambda i: line(inst_id="%s%d" % (long_name, i), strategy="%s%d" % (long_name, i))),
        ("1 KB error texts", "results",
         lambda i: line(inst_id="S%d" % i, error="E%d " % i + "e" * 1000)),
        ("own run stamp", "results", lambda i: line(run_at="2026-01-01T00:00:00.%07dZ" % i)),
        ("own exit reason (trades)", "trades",
         lambda i: json.dumps({"inst_id": "A", "interval": "1h", "strategy": "s", "side": "LONG",
                               "realized_roi_pct": i % 100 - 50,
                               "exit_reason": "reason-%d" % i}) + "\n"),
        ("all trades in one section (trades)", "section trades",
         lambda i: json.dumps({"inst_id": "S%d" % (i % 5000), "interval": "1h",
                               "strategy": "strategy1_baseline", "threshold": 0.1,
                               "side": "LONG" if i % 3 else "SHORT", "entry_time": i,
                               "exit_time": i + 7, "hold_bars": i % 50,
                               "mfe_roi_pct": i % 40, "mae_roi_pct": -(i % 30),
                               "realized_roi_pct": i % 100 - 50,
                               "exit_reason": "stop_loss"}) + "\n"),
    ]


def bounds(args):
    tmp = tempfile.mkdtemp(prefix="corvane-bench-report-")
    good = os.path.join(tmp, "good.jsonl")
    with open(good, "w") as f:
        f.write(result_line("2026-01-01T00:00:00Z", "A", "1h", "strategy1_baseline", 0.1,
                            random.Random(2)))
    # A combination with trades, so that it is ranked and gets a section.
    traded = os.path.join(tmp, "traded.jsonl")
    with open(traded, "w") as f:
        f.write(result_line("2026-01-01T00:00:00Z", "A", "1h", "strategy1_baseline", 0.1,
                            random.Random(3)))
    try:
        for name, kind, make in hostile_cases(args.lines):
            path = os.path.join(tmp, "input.jsonl")
            with open(path, "w") as f:
                for i in range(args.lines):
                    f.write(make(i))
            size = os.path.getsize(path)
            report_args = ["-o", "page.html"] + (["-trades", path, good] if kind == "trades"
                                                 else ["-trades", path, traded]
                                                 if kind == "section trades" else [path])
            rc, wall, _, maxrss, err = run_report(args.build, report_args, tmp)
            page = os.path.getsize(os.path.join(tmp, "page.html"))
            print("%-36s %4.0f MiB in: exit %d, %.1f s, page %.2f MiB, peak RSS %.1f MiB"
                  % (name, size / 2**20, rc, wall, page / 2**20, maxrss / 1024))
            os.remove(path)
    finally:
        shutil.rmtree(tmp, True)


def record_run(build, symbols, run_dir):
    """A corvane run of `symbols` symbols into run_dir, with its archive."""
    os.makedirs(run_dir)
    e2e.harness.START_TIMEOUT_S = 600  # building the answers ahead takes a while
    market = {"seed": 7, "symbols": symbols, "extra_instruments": False, "prewarm": True}
    with FakeExchange({"market": market}) as ex:
        proc = subprocess.run([os.path.join(build, "corvane"), "-out", "results-0.jsonl",
                               "-trades-out", "trades-0.jsonl"], cwd=run_dir,
                              env=corvane_env(ex, {"CORVANE_ARCHIVE": "archive",
                                                   "CORVANE_RATE": "200"}),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    if proc.returncode != 0:
        raise SystemExit("corvane failed: %s" % proc.stderr.decode(errors="replace"))


def charts(args):
    tmp = tempfile.mkdtemp(prefix="corvane-bench-charts-")
    try:
        run_dir = args.keep or os.path.join(tmp, "run")
        if not os.path.isdir(os.path.join(run_dir, "archive")):
            record_run(args.build, args.symbols, run_dir)
        files = [os.path.join(run_dir, f) for f in ("trades-0.jsonl", "results-0.jsonl")]
        series = len(os.listdir(os.path.join(run_dir, "archive", "series")))
        print("run of %d series, %d result lines, %d trades" % (
            series, sum(1 for _ in open(files[1])), sum(1 for _ in open(files[0]))))
        cases = (("without archive", ["-trades"] + files),
                 ("with archive", ["-archive", os.path.join(run_dir, "archive"), "-trades"] + files))
        for name, case in cases:
            best = None
            for _ in range(args.rounds):
                rc, wall, cpu, maxrss, err = run_report(args.build, ["-o", "page.html"] + case, tmp)
                if rc != 0 or err:
                    raise SystemExit("corvane-report exited %d: %s" % (rc, err))
                best = (wall, cpu, maxrss) if best is None or wall < best[0] else best
            with open(os.path.join(tmp, "page.html"), encoding="utf-8") as f:
                page = f.read()
            sizes = [len(m.encode()) for m in re.findall(r'<svg class="sc".*?</svg>', page, re.S)]
            print("%-16s %.3f s wall, %.3f s CPU (best of %d), peak RSS %.1f MiB, page %.2f MiB, "
                  "%d charts%s" % (name, best[0], best[1], args.rounds, best[2] / 1024,
                                   len(page.encode()) / 2**20, len(sizes),
                                   ", %.0f to %.0f KiB each" % (min(sizes) / 1024,
                                                                max(sizes) / 1024)
                                   if sizes else ""))
    finally:
        shutil.rmtree(tmp, True)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("mode", choices=["history", "bounds", "charts"])
    p.add_argument("build", help="the build directory holding corvane-report")
    p.add_argument("--runs", type=int, default=20)
    p.add_argument("--candles", type=int, default=300,
                   help="history: candles per series of the runs (deep history)")
    p.add_argument("--trades", type=int, default=0,
                   help="history: also a trades file of this many lines per run")
    p.add_argument("--lines", type=int, default=None)
    p.add_argument("--rounds", type=int, default=3, help="rounds of each (best kept)")
    p.add_argument("--symbols", type=int, default=300, help="charts: symbols of the run")
    p.add_argument("--keep", help="charts: the run directory to keep (or reuse)")
    args = p.parse_args()
    args.build = os.path.abspath(args.build)
    if args.lines is None:
        args.lines = 50000 if args.mode == "history" else 1000000
    if args.keep:
        args.keep = os.path.abspath(args.keep)
    {"history": history, "bounds": bounds, "charts": charts}[args.mode](args)


if __name__ == "__main__":
    main()
