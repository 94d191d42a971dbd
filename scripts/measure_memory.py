#!/usr/bin/env python3
"""Peak RSS of whole runs against the fake exchange, one symbol, for the
answers that test the memory bounds: normal answers, the largest candle
answers a run accepts, and instrument lists at and past their bounds; then
a concurrent run (CORVANE_RATE=100) of five symbols whose every candle answer
is just under the cap, the first one 15 s late. --deep N measures instead
deep runs (CORVANE_CANDLES=N, 91 pages a series at 10,000) at
CORVANE_RATE=40 against 80 ms of latency, without and with an archive.

    python3 scripts/measure_memory.py build/release/corvane [SIZE_MIB...]
    python3 scripts/measure_memory.py build/release/corvane --concurrent-only
    python3 scripts/measure_memory.py build/release/corvane --deep 10000 [--symbols 5]

Each run is reaped by a small helper process (see e2e/test_memory.py), so the
figures are corvane's own peaks, not this script's."""

import json
import os
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TESTS = os.path.join(ROOT, "tests")
sys.path.insert(0, TESTS)
os.environ.setdefault("CORVANE_TESTDATA", os.path.join(ROOT, "tests", "fixtures"))

from e2e.harness import FakeExchange  # noqa: E402
from e2e.test_memory import (CANDLE_BODY_CAP, CANDLES, INSTRUMENTS, MARKET,  # noqa: E402
                             compact, fake_exchange, instrument_answer, large_answers_script,
                             run_reaped, tiny_rows_answer)


def cases(instrument_bytes):
    real = fake_exchange.Market(MARKET).instruments[0]
    symbol, first = real["instId"], compact(real)

    def candle(body):
        return [{"path": CANDLES, "query": {"instId": symbol, "bar": "1m"},
                 "responses": [{"body": body}]}]

    def instruments(body):
        return [{"path": INSTRUMENTS, "responses": [{"body": body}]}]

    def filled(element):
        room = instrument_bytes - len(instrument_answer(first, "", 0))
        return instrument_answer(first, element, room // (len(element) + 1))

    head = '{"code":"0","msg":"","data":[' + compact(dict(real, ctType=""))[:-2]
    long_text = head + "x" * (instrument_bytes - len(head) - 4) + '"}]}'
    mib = instrument_bytes >> 20
    return [
        ("normal answers", []),
        ("candle answer of 4 MiB, tiny rows", candle(compact(tiny_rows_answer(CANDLE_BODY_CAP)))),
        ("candle answer of 3 MiB, tiny rows, white space",
         candle(json.dumps(tiny_rows_answer(3 << 20)))),
        ("%d MiB instrument list, one long text" % mib, instruments(long_text)),
        ("100 000 instruments", instruments(instrument_answer(first, "{}", 99999))),
        ("%d MiB instrument list of {}" % mib, instruments(filled("{}"))),
        ('%d MiB instrument list of {"instId":"x"}' % mib, instruments(filled('{"instId":"x"}'))),
    ]


def one_symbol_cases(sizes):
    for size in sizes:
        for name, routes in cases(size):
            if size != sizes[0] and "instrument list" not in name:
                continue
            with tempfile.TemporaryDirectory() as tmp, \
                    FakeExchange({"market": MARKET, "routes": routes}) as ex:
                rc, _, err, peak_kib = run_reaped(ex, tmp, ["-out", "r.jsonl"])
            report(name, peak_kib, rc, err)


def concurrent_case():
    with tempfile.TemporaryDirectory() as tmp, FakeExchange(large_answers_script()) as ex:
        rc, _, err, peak_kib = run_reaped(ex, tmp, ["-out", "r.jsonl"], {"CORVANE_RATE": "100"})
    report("CORVANE_RATE=100, 5 symbols, 4 MiB answers, first 15 s late", peak_kib, rc, err)


def deep_cases(candles, symbols):
    market = {"seed": 7, "symbols": symbols, "extra_instruments": False, "candles": candles,
              "latency_ms": 80}
    for archived in (False, True):
        with tempfile.TemporaryDirectory() as tmp, FakeExchange({"market": market}) as ex:
            env = {"CORVANE_RATE": "40", "CORVANE_CANDLES": str(candles)}
            if archived:
                env["CORVANE_ARCHIVE"] = os.path.join(tmp, "archive")
            rc, _, err, peak_kib = run_reaped(ex, tmp, ["-out", "r.jsonl", "-trades-out",
                                                        "t.jsonl"], env)
            requests = sum(1 for e in ex.log() if e["event"] == "request")
        report("CORVANE_CANDLES=%d, RATE=40, %d symbols%s, %d requests"
               % (candles, symbols, ", archived" if archived else "", requests),
               peak_kib, rc, err)


def report(name, peak_kib, rc, err):
    note = err.decode(errors="replace").strip()
    print("%-50s %7.1f MiB  exit %d  %s" % (name, peak_kib / 1024, rc, note), flush=True)


def main():
    args = sys.argv[1:]
    if "--deep" in args:
        os.environ["CORVANE_BIN"] = os.path.abspath(args[0])
        symbols = int(args[args.index("--symbols") + 1]) if "--symbols" in args else 5
        deep_cases(int(args[args.index("--deep") + 1]), symbols)
        return
    concurrent_only = "--concurrent-only" in args
    args = [a for a in args if a != "--concurrent-only"]
    os.environ["CORVANE_BIN"] = os.path.abspath(args[0])
    if not concurrent_only:
        one_symbol_cases([int(a) << 20 for a in args[1:]] or [8 << 20])
    concurrent_case()


if __name__ == "__main__":
    main()
