#!/usr/bin/env python3
"""Times whole corvane runs against the fake exchange with a fixed latency per
request, and compares them with the ideal. Serial runs: every request
costing exactly the latency, plus the pauses the sweep must make (80 ms
after each series). Runs with --rate R (CORVANE_RATE): the requests at R a
second plus one round trip; the serial run on the same market is timed too,
for the speed-up.

  python3 scripts/bench_run.py --symbols 20 --latency-ms 20 [--runs 3]
  python3 scripts/bench_run.py --symbols 40 --latency-ms 100 --rate 20 --front nghttpx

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
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests"))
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


def one_run(binary, symbols, latency_ms, pin, rate=None, front=None):
    market = {"market": {"seed": 7, "symbols": symbols, "extra_instruments": False,
                         "latency_ms": latency_ms, "prewarm": True}}
    with tempfile.TemporaryDirectory() as tmp, FakeExchange(market) as ex, \
            (NghttpxFront(ex, count_connections=False) if front == "nghttpx"
             else contextlib.nullcontext()) as proxy:
        target = proxy or ex
        env = corvane_env(target, {"CORVANE_RATE": "%g" % rate} if rate else None)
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
    }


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
    p.add_argument("--binary", default=os.path.join(ROOT, "build", "release", "corvane"))
    args = p.parse_args()
    args.binary = os.path.abspath(args.binary)
    if not os.access(args.binary, os.X_OK):
        subprocess.run(["cmake", "-S", ROOT, "-B", os.path.join(ROOT, "build", "release"),
                        "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", os.path.join(ROOT, "build", "release"),
                        "--target", "corvane"], check=True, stdout=subprocess.DEVNULL)

    modes = [("serial", None)]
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
                  r["requests"], r["connections"], r["full_handshakes"], r["protocol"])


def time_mode(args, name, rate):
    """Times args.runs runs in one mode, prints each and the median; returns
    the median figures."""
    results = []
    for i in range(args.runs):
        r = one_run(args.binary, args.symbols, args.latency_ms, args.pin, rate, args.front)
        results.append(r)
        print("%s, run %d: %s" % (name, i + 1, describe(r)))
    med = {k: statistics.median(r[k] for r in results) for k in results[0] if k != "protocol"}
    med["protocol"] = results[0]["protocol"]
    print("%s, median (%d symbols, %d ms latency%s): %s" % (
        name, args.symbols, args.latency_ms, ", via nghttpx" if args.front else "",
        describe(med)))
    return med


if __name__ == "__main__":
    main()
