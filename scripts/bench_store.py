#!/usr/bin/env python3
"""Times a daily deep sweep with a candle store on the fake exchange.

  python3 scripts/bench_store.py [--symbols 300] [--candles 8760] [--rate 15]
                                 [--fill-rate 400] [--latency-ms 20]
                                 [--binary build/release/corvane]

Day 1 runs at CORVANE_CANDLES=N with an empty store (at --fill-rate); day
2 runs the same command at CORVANE_RATE=R on a market whose series end a day later (the
same candles, a day's more, day 1's forming bar closed). Prints day 2's
candle requests, the pages a day of new candles needs (worked out from the
paging rules: page 1, then back to the newest stored candle), its wall time
against requests / rate, and the store's size. The series start 8 days
before day 1's end, so that 1m holds N candles and more (the longer bars
are young symbols: all their candles since the listing).
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))
import e2e.harness  # noqa: E402
from e2e.harness import FakeExchange, corvane_env  # noqa: E402
import fake_exchange  # noqa: E402

DAY_MS = 86400000
BAR_MIN = {"1m": 1, "3m": 3, "5m": 5, "15m": 15, "30m": 30, "1H": 60, "2H": 120}


def market(symbols, latency_ms, days_on):
    """The market of day 1 (days_on 0) or day 2; its series' walks are built
    before the server takes requests (prewarm), so that their making does
    not count in the run's time."""
    end = fake_exchange.MARKET_END_MS
    return {"market": {"seed": 5, "symbols": symbols, "extra_instruments": False,
                       "start_ms": end - 8 * DAY_MS, "end_ms": end + days_on * DAY_MS,
                       "latency_ms": latency_ms, "prewarm": True}}


def pages_to_store(rows_day2, new, want, horizon=1440):
    """The exchange's pages of one series on day 2 with a store filled on
    day 1: page 1, then pages back (the candles endpoint, its horizon's short
    page, then the history endpoint) until the oldest held reaches the
    newest stored candle, `new` + 1 candles back from the newest (day 1's
    forming bar was not stored); or until the series is complete."""
    held, pages, endpoint = min(300, rows_day2), 1, "candles"
    if rows_day2 < 300:
        return 1
    while held < min(want, rows_day2) and held < new + 1 + 1:
        if endpoint == "candles":
            limit = min(300, want - held)
            got = min(limit, max(0, min(horizon, rows_day2) - held))
            if got < limit:
                endpoint = "history"
        else:
            limit = min(100, want - held)
            got = min(limit, rows_day2 - held)
            if got < limit:
                held += got
                pages += 1
                break
        held += got
        pages += 1
    return pages


def run(binary, exchange, cwd, tag, env):
    start = time.monotonic()
    before = len([e for e in exchange.requests() if "candles" in e["path"]])
    proc = subprocess.run([binary, "-out", "r-%s.jsonl" % tag], cwd=cwd,
                          env=corvane_env(exchange, env), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
    wall = time.monotonic() - start
    if proc.returncode != 0:
        raise SystemExit("%s: exit %d: %s" % (tag, proc.returncode, proc.stderr.decode()))
    after = len([e for e in exchange.requests() if "candles" in e["path"]])
    return wall, after - before, proc.stderr.decode()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--symbols", type=int, default=300)
    p.add_argument("--candles", type=int, default=8760)
    p.add_argument("--rate", type=float, default=15)
    p.add_argument("--fill-rate", type=float, default=400,
                   help="CORVANE_RATE of day 1, which only fills the store")
    p.add_argument("--latency-ms", type=int, default=20)
    p.add_argument("--binary", default=os.path.join(ROOT, "build", "release", "corvane"))
    p.add_argument("--keep", metavar="DIR",
                   help="keep day 1's store in DIR and, when it is there, start from it")
    args = p.parse_args()
    e2e.harness.START_TIMEOUT_S = 1800  # the walks of a whole universe take a while
    tmp = tempfile.mkdtemp(prefix="corvane-bench-store-")
    store = os.path.join(tmp, "store")
    env = {"CORVANE_CANDLES": str(args.candles), "CORVANE_STORE": store,
           "CORVANE_RATE": "%g" % args.rate, "CORVANE_PROGRESS": "lines"}
    try:
        kept = args.keep and os.path.isdir(os.path.join(args.keep, "store"))
        if kept:
            shutil.copytree(os.path.join(args.keep, "store"), store)
            req1, wall1 = 0, 0.0
            print("day 1: the store kept in %s" % args.keep)
        else:
            with FakeExchange(market(args.symbols, args.latency_ms, 0)) as day1:
                wall1, req1, _ = run(args.binary, day1, tmp, "day1",
                                     dict(env, CORVANE_RATE="%g" % args.fill_rate))
            print("day 1: %d candle requests, %.1f s at CORVANE_RATE=%g" %
                  (req1, wall1, args.fill_rate))
            if args.keep:
                shutil.copytree(store, os.path.join(args.keep, "store"))
        size = os.path.getsize(os.path.join(store, "candles.sqlite"))
        with FakeExchange(market(args.symbols, args.latency_ms, 1)) as day2:
            wall2, req2, err = run(args.binary, day2, tmp, "day2", env)
        end = [l for l in err.splitlines() if l.startswith("event=end")]
        expected = 0
        for bar, minutes in BAR_MIN.items():
            rows2 = (9 * 24 * 60) // minutes
            expected += args.symbols * pages_to_store(rows2, (24 * 60) // minutes, args.candles)
        print("day 2: %d candle requests (the pages a day of new candles needs: %d), "
              "%.1f s wall, requests / rate %.1f s, ratio %.3f" %
              (req2, expected, wall2, req2 / args.rate, wall2 / (req2 / args.rate)))
        print("day 2's end line: %s" % (end[0] if end else "(none)"))
        print("store after day 1: %.1f MiB (%.0f bytes a series)" %
              (size / 2**20, size / (args.symbols * 7)))
        print(json.dumps({"day1_requests": req1, "day1_wall_s": round(wall1, 2),
                          "day2_requests": req2, "day2_expected": expected,
                          "day2_wall_s": round(wall2, 2), "store_bytes": size}))
    finally:
        shutil.rmtree(tmp, True)


if __name__ == "__main__":
    main()
