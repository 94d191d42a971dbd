#!/usr/bin/env python3
"""Times whole corvane runs against the fake exchange with a fixed latency per
request, and compares them with the ideal. Serial runs: every request
costing exactly the latency, plus the pauses the sweep must make (80 ms
after each series). Runs with --rate R (CORVANE_RATE): the requests at R a
second plus one round trip; the serial run on the same market is timed too,
for the speed-up.

  python3 scripts/bench_run.py --symbols 20 --latency-ms 20 [--runs 3]
  python3 scripts/bench_run.py --symbols 40 --latency-ms 100 --rate 20 --front nghttpx
  python3 scripts/bench_run.py --universe [faults|limited] [--rate 20] [--binary B]
  python3 scripts/bench_run.py --universe deep --candles 3000 --rate 40
  python3 scripts/bench_run.py --symbols 20 --latency-ms 80 --candles 3000 --rate 40 --rate-only
  python3 scripts/bench_run.py --replay-cpu 300,3000 --symbols 20

--candles N sets CORVANE_CANDLES=N and gives the fake market N candles a
series, so that every series is paged (history pages past the candles
endpoint's 1,440); every page is a request of the ideal. --universe deep
times the full universe so, without faults or limit. --replay-cpu A,B
records one archive per depth of the same symbols, then replays each --runs
times and compares corvane's CPU time (user + sys) per replay.

--universe times the concurrent mode where users run it: 300 symbols x 7
intervals against the fake exchange at 80 ms latency, once with 31 candle
faults (resets, error pages, truncated gzip, garbage, bodies over the cap,
redirect loops, stalled bodies, slow headers; spread over the first four
fifths of the grid, so that no 20 s stall falls where nothing is left to
overlap it) and once with the exchange limiting the candle requests to 15 a
second (429 and code "50011" beyond). Each run is set against its bound:
the requests the exchange saw divided by the rate that bounds them (the
configured rate, or the exchange's limit when that is lower).

Reports, per run and as the median: wall time against the ideal, corvane's
CPU time (user + sys) per series, its peak resident memory, and the
connections and full TLS handshakes the exchange saw. With --front nghttpx
corvane talks to the exchange through Debian's nghttpx (a TLS HTTP/2
frontend, scripts/setup.sh --test installs it); the connections are then
those corvane opened to nghttpx, and the protocol the one they spoke. The
binary is build/release/corvane unless --binary names another.
"""

import argparse
import contextlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests"))
import e2e.harness  # noqa: E402
from e2e.harness import (REAPER, FakeExchange, NghttpxFront, corvane_env,  # noqa: E402
                         read_reaped_usage, run_corvane)

INTERVALS = 7
PAUSE_AFTER_SERIES_S = 0.080



def knows_rate(binary):
    """Whether the binary has the CORVANE_RATE mode: it then refuses "abc"
    before any request (one without it fails on the unreachable exchange)."""
    os.environ["CORVANE_BIN"] = binary
    with tempfile.TemporaryDirectory() as tmp:
        _, _, err = run_corvane([], None, cwd=tmp, env_extra={
            "CORVANE_RATE": "abc", "CORVANE_API_BASE": "https://127.0.0.1:1"})
    return err.startswith(b"invalid CORVANE_RATE")


class Usage:
    """corvane's resource use as the reaper saw it."""

    def __init__(self, maxrss_kib, utime, stime):
        self.ru_maxrss, self.ru_utime, self.ru_stime = maxrss_kib, utime, stime


def depth_env(candles, env=None):
    env = dict(env or {})
    if candles:
        env["CORVANE_CANDLES"] = str(candles)
    return env


def one_run(binary, symbols, latency_ms, pin, rate=None, front=None, candles=None):
    market = {"market": {"seed": 7, "symbols": symbols, "extra_instruments": False,
                         "latency_ms": latency_ms, "prewarm": True}}
    if candles:
        market["market"]["candles"] = candles
    with tempfile.TemporaryDirectory() as tmp, FakeExchange(market) as ex, \
            (NghttpxFront(ex, count_connections=False) if front == "nghttpx"
             else contextlib.nullcontext()) as proxy:
        target = proxy or ex
        env = corvane_env(target, depth_env(candles, {"CORVANE_RATE": "%g" % rate} if rate
                                            else None))
        # With --pin the exchange and corvane run on cores of their own, as
        # they would on two machines.
        cpus = sorted(os.sched_getaffinity(0))
        pinned = pin and len(cpus) >= 2
        if pinned:
            os.sched_setaffinity(ex.proc.pid, {cpus[1]})
        usage_file = os.path.join(tmp, "usage")
        start = time.monotonic()
        proc = subprocess.Popen([sys.executable, "-c", REAPER, usage_file,
                                 binary, "-out", "sweep.jsonl", "-trades-out", "trades.jsonl"],
                                cwd=tmp, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                preexec_fn=(lambda: os.sched_setaffinity(0, {cpus[0]}))
                                if pinned else None)
        err = proc.stderr.read()
        status = proc.wait()
        wall = time.monotonic() - start
        proc.stderr.close()
        if status != 0:
            raise SystemExit("corvane failed: %s" % err.decode(errors="replace"))
        usage = Usage(*read_reaped_usage(usage_file))
        log = ex.log()
        access = proxy.access_log() if proxy else None
    requests = sum(1 for e in log if e["event"] == "request")
    candle_starts = sorted(e["t"] for e in log
                           if e["event"] == "request" and "candles" in e["path"])
    series = symbols * INTERVALS
    if rate:
        ideal = requests / rate + latency_ms / 1000
    else:
        ideal = requests * latency_ms / 1000 + series * PAUSE_AFTER_SERIES_S
    if access is not None:
        # Through the front: corvane's own connections, told apart by port.
        connections = len({a["remote_port"] for a in access})
        handshakes = len({a["remote_port"] for a in access if not a["session_reused"]})
        protocol = "/".join(sorted({a["alpn"] for a in access}))
    else:
        connections = sum(1 for e in log if e["event"] == "connect")
        handshakes = sum(1 for e in log if e["event"] == "tls" and not e.get("session_reused"))
        protocol = "/".join(sorted({str(e.get("alpn")) for e in log if e["event"] == "tls"}))
    return {
        "wall_s": wall,
        "ideal_s": ideal,
        "overhead_pct": (wall - ideal) / ideal * 100,
        "cpu_ms_per_series": (usage.ru_utime + usage.ru_stime) * 1000 / series,
        "user_ms_per_series": usage.ru_utime * 1000 / series,
        "sys_ms_per_series": usage.ru_stime * 1000 / series,
        "peak_rss_mib": usage.ru_maxrss / 1024,
        "requests": requests,
        "connections": connections,
        "full_handshakes": handshakes,
        "protocol": protocol,
        # The candle requests' pace as the exchange saw it: first to last
        # start, against (starts - 1) / rate; the rest of the wall is the
        # start and the tail (a series' pages follow one another).
        "span_s": candle_starts[-1] - candle_starts[0] if candle_starts else 0,
        "span_ideal_s": (len(candle_starts) - 1) / rate if rate and candle_starts else 0,
    }


CANDLES = "/api/v5/market/candles"
BARS = ["1m", "3m", "5m", "15m", "30m", "1H", "2H"]
UNIVERSE = {"seed": 7, "symbols": 300, "extra_instruments": False, "latency_ms": 80,
            "prewarm": True}
EXCHANGE_LIMIT = 15


def candle_faults(market, count=31):
    """count candle routes, one fault each, spread over the first four
    fifths of the grid and cycling through the kinds of fault."""
    sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))
    import fake_exchange
    m = fake_exchange.Market(market)
    # The grid in the order the sweep walks it: symbols sorted byte-wise.
    symbols = sorted((i["instId"] for i in m.instruments), key=lambda s: s.encode())
    series = len(symbols) * len(BARS)

    def good(sym, bar):
        return {"json": {"code": "0", "msg": "",
                         "data": list(reversed(m.candle_rows(sym, bar)))}}

    def loop(sym, bar):
        return [{"redirect": "{base}" + CANDLES + "?instId=%s&bar=%s&limit=300" % (sym, bar)}]

    kinds = [
        lambda sym, bar: [{"reset": True}],
        lambda sym, bar: [{"status": 502, "body": "<html><body>502 Bad Gateway</body></html>",
                           "headers": {"Content-Type": "text/html"}}],
        lambda sym, bar: [dict(good(sym, bar), gzip=True, gzip_truncate=2000)],
        lambda sym, bar: [{"body_b64": "AAECAwQFBgcICQoLDA0ODxAREhM="}],
        lambda sym, bar: [{"body_repeat": {"text": "[" * 64 + "x" * 960, "count": 8192}}],
        lambda sym, bar: [{"json": {"code": "0", "data": []}, "stall_after_bytes": 10,
                           "stall_ms": -1}, good(sym, bar)],
        lambda sym, bar: [dict(good(sym, bar), slow_headers_ms=25000), good(sym, bar)],
        loop,
    ]
    routes = []
    for i in range(count):
        at = int((i + 0.5) * series * 4 / 5 / count)
        sym, bar = symbols[at // len(BARS)], BARS[at % len(BARS)]
        routes.append({"path": CANDLES, "query": {"instId": sym, "bar": bar},
                       "responses": kinds[i % len(kinds)](sym, bar)})
    return routes


def universe_run(binary, rate, case, candles=None):
    """One full-universe run with CORVANE_RATE=rate: case "faults",
    "limited" or "deep" (no fault, N candles a series). Returns its
    figures."""
    script = {"market": dict(UNIVERSE, candles=candles) if candles else UNIVERSE}
    bound_rate = rate
    if case == "faults":
        script["routes"] = candle_faults(UNIVERSE)
    elif case == "deep":
        pass
    else:
        script["rate_limit"] = {"max": EXCHANGE_LIMIT, "window_ms": 1000, "path": CANDLES}
        bound_rate = min(rate, EXCHANGE_LIMIT)
    e2e.harness.START_TIMEOUT_S = 600  # building 2,100 answers ahead takes a while
    with tempfile.TemporaryDirectory() as tmp, FakeExchange(script) as ex:
        usage_file = os.path.join(tmp, "usage")
        start = time.monotonic()
        proc = subprocess.run([sys.executable, "-c", REAPER, usage_file, binary,
                               "-out", "sweep.jsonl", "-trades-out", "trades.jsonl"],
                              cwd=tmp, env=corvane_env(ex, depth_env(candles,
                                                                     {"CORVANE_RATE": "%g" % rate})),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
        wall = time.monotonic() - start
        if proc.returncode != 0:
            raise SystemExit("corvane failed: %s" % proc.stderr.decode(errors="replace"))
        usage = Usage(*read_reaped_usage(usage_file))
        failed = json.loads(proc.stdout)["failed"]
        log = ex.log()
    requests = [e for e in log if e["event"] == "request"]
    limited = sum(1 for e in requests if e["limited"])
    bound = len(requests) / bound_rate
    return {"requests": len(requests), "wall_s": wall, "bound_s": bound, "ratio": wall / bound,
            "limited": limited, "failed": failed, "peak_rss_mib": usage.ru_maxrss / 1024}


def universe(args):
    rate = args.rate or 20
    for case, name in (("faults", "31 candle faults"),
                       ("limited", "the exchange allows %d a second" % EXCHANGE_LIMIT),
                       ("deep", "%s candles a series" % args.candles)):
        if args.universe != case and (args.universe != "both" or case == "deep"):
            continue
        r = universe_run(args.binary, rate, case, args.candles)
        print("%s, CORVANE_RATE=%g: %d requests, wall %.1f s, bound %.1f s, ratio %.3f, "
              "%d limited answers, %d failed series, peak rss %.1f MiB"
              % (name, rate, r["requests"], r["wall_s"], r["bound_s"], r["ratio"], r["limited"],
                 r["failed"], r["peak_rss_mib"]), flush=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--symbols", type=int, default=20)
    p.add_argument("--latency-ms", type=int, default=20)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--pin", action="store_true",
                   help="run the fake exchange and corvane on separate cores")
    p.add_argument("--rate", type=float,
                   help="CORVANE_RATE for the timed runs; the serial run is timed as well")
    p.add_argument("--front", choices=["nghttpx"],
                   help="put nghttpx (TLS, HTTP/2) between corvane and the exchange")
    p.add_argument("--universe", nargs="?", const="both",
                   choices=["both", "faults", "limited", "deep"],
                   help="the full-universe runs of the concurrent mode (see above)")
    p.add_argument("--candles", type=int, help="CORVANE_CANDLES for the runs (see above)")
    p.add_argument("--rate-only", action="store_true",
                   help="with --rate, time only the runs at that rate (no serial runs)")
    p.add_argument("--replay-cpu", help="depths to compare replays of, e.g. 300,3000")
    p.add_argument("--binary", default=os.path.join(ROOT, "build", "release", "corvane"))
    args = p.parse_args()
    args.binary = os.path.abspath(args.binary)
    if not os.access(args.binary, os.X_OK):
        subprocess.run(["cmake", "-S", ROOT, "-B", os.path.join(ROOT, "build", "release"),
                        "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", os.path.join(ROOT, "build", "release"),
                        "--target", "corvane"], check=True, stdout=subprocess.DEVNULL)
    if args.candles:
        e2e.harness.START_TIMEOUT_S = 600  # deep walks take a while to build ahead
    if args.universe:
        universe(args)
        return
    if args.replay_cpu:
        replay_cpu(args, [int(d) for d in args.replay_cpu.split(",")])
        return

    modes = [] if args.rate_only else [("serial", None)]
    if args.rate:
        if knows_rate(args.binary):
            modes.append(("rate %g" % args.rate, args.rate))
        else:
            print("this corvane has no CORVANE_RATE mode: timing the serial runs only")
    medians = {}
    for name, rate in modes:
        medians[name] = time_mode(args, name, rate)
    if len(medians) == 2:
        serial, concurrent = medians["serial"], medians[modes[1][0]]
        print("speed-up: serial %.3f s / concurrent %.3f s = %.2fx; concurrent wall / ideal = %.3f"
              % (serial["wall_s"], concurrent["wall_s"], serial["wall_s"] / concurrent["wall_s"],
                 concurrent["wall_s"] / concurrent["ideal_s"]))


FMT = ("wall %.3f s, ideal %.3f s, overhead %+.2f%%, cpu %.3f ms/series (user %.3f + sys %.3f), "
       "peak rss %.1f MiB, %d requests, %d connection(s), %d full handshake(s), %s")


def describe(r):
    return FMT % (r["wall_s"], r["ideal_s"], r["overhead_pct"], r["cpu_ms_per_series"],
                  r["user_ms_per_series"], r["sys_ms_per_series"], r["peak_rss_mib"],
                  r["requests"], r["connections"], r["full_handshakes"], r["protocol"])+ (
                      ", candle starts span %.3f s against %.3f s at the rate"
                      % (r["span_s"], r["span_ideal_s"]) if r.get("span_ideal_s") else "")


def time_mode(args, name, rate):
    """Times args.runs runs in one mode, prints each and the median; returns
    the median figures."""
    results = []
    for i in range(args.runs):
        r = one_run(args.binary, args.symbols, args.latency_ms, args.pin, rate, args.front,
                    args.candles)
        results.append(r)
        print("%s, run %d: %s" % (name, i + 1, describe(r)))
    med = {k: statistics.median(r[k] for r in results) for k in results[0] if k != "protocol"}
    med["protocol"] = results[0]["protocol"]
    print("%s, median (%d symbols, %d ms latency%s%s): %s" % (
        name, args.symbols, args.latency_ms, ", via nghttpx" if args.front else "",
        ", %d candles" % args.candles if args.candles else "", describe(med)))
    return med


def replay_cpu(args, depths):
    """Records the same symbols at each depth, then times args.runs replays
    of each archive: corvane's CPU seconds (user + sys), the median."""
    medians = {}
    os.environ["CORVANE_BIN"] = args.binary
    with tempfile.TemporaryDirectory() as tmp:
        for depth in depths:
            archive = os.path.join(tmp, "archive-%d" % depth)
            market = {"market": {"seed": 7, "symbols": args.symbols, "extra_instruments": False,
                                 "candles": max(depth, 300)}}
            with FakeExchange(market) as ex:
                rc, _, err = run_corvane(["-out", "rec.jsonl", "-trades-out", "rec-trades.jsonl"],
                                         ex, cwd=tmp, env_extra=depth_env(
                                             depth, {"CORVANE_RATE": "1000",
                                                     "CORVANE_ARCHIVE": archive}))
                if rc != 0:
                    raise SystemExit("recording failed: %s" % err.decode(errors="replace"))
            cpu = []
            for _ in range(args.runs):
                usage_file = os.path.join(tmp, "usage")
                proc = subprocess.run([sys.executable, "-c", REAPER, usage_file, args.binary,
                                       "-out", "sweep.jsonl", "-trades-out", "trades.jsonl"],
                                      cwd=tmp, env=corvane_env(None, depth_env(
                                          depth, {"CORVANE_REPLAY": archive})),
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE)
                if proc.returncode != 0:
                    raise SystemExit("replay failed: %s" % proc.stderr.decode(errors="replace"))
                u = Usage(*read_reaped_usage(usage_file))
                cpu.append(u.ru_utime + u.ru_stime)
            medians[depth] = statistics.median(cpu)
            print("replay of %d symbols at %d candles: cpu %s s, median %.3f s"
                  % (args.symbols, depth, " ".join("%.3f" % c for c in cpu), medians[depth]),
                  flush=True)
    base = medians[depths[0]]
    for depth in depths[1:]:
        print("cpu at %d / cpu at %d = %.2f (candles %.1fx)"
              % (depth, depths[0], medians[depth] / base, depth / depths[0]))


if __name__ == "__main__":
    main()
