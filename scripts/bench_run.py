#!/usr/bin/env python3
"""Times whole corvane runs against the fake exchange with a fixed latency per
request, and compares them with the ideal: every request costing exactly
the latency, plus the pauses the sweep must make (80 ms after each series).

  python3 scripts/bench_run.py --symbols 20 --latency-ms 20 [--runs 3]

Reports, per run and as the median: wall time against the ideal, corvane's
CPU time (user + sys) per series, its peak resident memory, and the TCP
connections and full TLS handshakes the exchange saw. The binary is
build/release/corvane unless --binary names another.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "corvane", "tests"))
from e2e.harness import FakeExchange, corvane_env  # noqa: E402

INTERVALS = 7
PAUSE_AFTER_SERIES_S = 0.080


def one_run(binary, symbols, latency_ms, pin):
    market = {"market": {"seed": 7, "symbols": symbols, "extra_instruments": False,
                         "latency_ms": latency_ms, "prewarm": True}}
    with tempfile.TemporaryDirectory() as tmp, FakeExchange(market) as ex:
        # With --pin the exchange and corvane run on cores of their own, as
        # they would on two machines.
        cpus = sorted(os.sched_getaffinity(0))
        pinned = pin and len(cpus) >= 2
        if pinned:
            os.sched_setaffinity(ex.proc.pid, {cpus[1]})
        start = time.monotonic()
        proc = subprocess.Popen([binary, "-out", "sweep.jsonl", "-trades-out", "trades.jsonl"],
                                cwd=tmp, env=corvane_env(ex), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                preexec_fn=(lambda: os.sched_setaffinity(0, {cpus[0]}))
                                if pinned else None)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.monotonic() - start
        err = proc.stderr.read()
        proc.stderr.close()
        if os.waitstatus_to_exitcode(status) != 0:
            raise SystemExit("corvane failed: %s" % err.decode(errors="replace"))
        log = ex.log()
    requests = sum(1 for e in log if e["event"] == "request")
    series = symbols * INTERVALS
    ideal = requests * latency_ms / 1000 + series * PAUSE_AFTER_SERIES_S
    return {
        "wall_s": wall,
        "ideal_s": ideal,
        "overhead_pct": (wall - ideal) / ideal * 100,
        "cpu_ms_per_series": (usage.ru_utime + usage.ru_stime) * 1000 / series,
        "user_ms_per_series": usage.ru_utime * 1000 / series,
        "sys_ms_per_series": usage.ru_stime * 1000 / series,
        "peak_rss_mib": usage.ru_maxrss / 1024,
        "requests": requests,
        "connections": sum(1 for e in log if e["event"] == "connect"),
        "full_handshakes": sum(1 for e in log
                               if e["event"] == "tls" and not e.get("session_reused")),
    }


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--symbols", type=int, default=20)
    p.add_argument("--latency-ms", type=int, default=20)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--pin", action="store_true",
                   help="run the fake exchange and corvane on separate cores")
    p.add_argument("--binary", default=os.path.join(ROOT, "build", "release", "corvane"))
    args = p.parse_args()
    if not os.access(args.binary, os.X_OK):
        subprocess.run(["cmake", "-S", ROOT, "-B", os.path.join(ROOT, "build", "release"),
                        "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", os.path.join(ROOT, "build", "release"),
                        "--target", "corvane"], check=True, stdout=subprocess.DEVNULL)

    results = []
    fmt = ("run %d: wall %.3f s, ideal %.3f s, overhead %+.2f%%, cpu %.3f ms/series "
           "(user %.3f + sys %.3f), peak rss %.1f MiB, %d requests, %d connection(s), "
           "%d full handshake(s)")
    for i in range(args.runs):
        r = one_run(args.binary, args.symbols, args.latency_ms, args.pin)
        results.append(r)
        print(fmt % (i + 1, r["wall_s"], r["ideal_s"], r["overhead_pct"], r["cpu_ms_per_series"],
                     r["user_ms_per_series"], r["sys_ms_per_series"], r["peak_rss_mib"],
                     r["requests"], r["connections"], r["full_handshakes"]))
    med = {k: statistics.median(r[k] for r in results) for k in results[0]}
    print(("median (%d symbols, %d ms latency): " % (args.symbols, args.latency_ms)) +
          (fmt % (0, med["wall_s"], med["ideal_s"], med["overhead_pct"], med["cpu_ms_per_series"],
                  med["user_ms_per_series"], med["sys_ms_per_series"], med["peak_rss_mib"],
                  med["requests"], med["connections"], med["full_handshakes"])).split(": ", 1)[1])


if __name__ == "__main__":
    main()
