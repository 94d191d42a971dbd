"""Peak memory of a run stays bounded by what it needs: the largest answers a
run accepts, made of the smallest elements that decode or of one long text,
keep the run well inside the 128 MiB a Kubernetes pod of the recipe gets;
one row more, one instrument more or one byte more and the answer is refused
like any failed attempt. A concurrent run holds such answers only up to its
byte bound."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

from e2e.harness import (REAPER, FakeExchange, corvane_bin, corvane_env, read_reaped_usage,
                         testdata_dir)
from e2e.test_rate import require_rate_mode

sys.path.insert(0, testdata_dir())
import fake_exchange  # noqa: E402

CANDLES = "/api/v5/market/candles"
INSTRUMENTS = "/api/v5/public/instruments"
CANDLE_BODY_CAP = 4 << 20
INSTRUMENT_BODY_CAP = 8 << 20
MAX_INSTRUMENTS = 100000
TINY_ROW = ["1", "1", "1", "1", "1", "1"]  # the smallest row that parses
MARKET = {"seed": 12, "symbols": 1, "extra_instruments": False}
PEAK_BOUND_KIB = 96 * 1024


def compact(value):
    return json.dumps(value, separators=(",", ":"))


def tiny_rows_answer(max_bytes):
    """A code "0" envelope of as many tiny rows as fit in max_bytes."""
    empty = len(compact({"code": "0", "msg": "", "data": []}))
    per_row = len(compact(TINY_ROW)) + 1
    rows = (max_bytes - empty + 1) // per_row
    return {"code": "0", "msg": "", "data": [TINY_ROW] * rows}


def instrument_answer(first, element, count):
    """A code "0" instrument list: first (a JSON text), then count copies of
    element (a JSON text)."""
    return '{"code":"0","msg":"","data":[' + first + ("," + element) * count + "]}"


def instrumented(binary):
    """Whether the binary was built with AddressSanitizer, whose shadow
    memory and quarantine say nothing about a production run's peak."""
    with open(binary, "rb") as f:
        return b"__asan_init" in f.read()


def large_answers_script(symbols=5, late_ms=15000):
    """Every candle answer just under the 4 MiB cap, of the smallest rows
    that parse, the first series' answer late_ms late: the most a
    concurrent run can be made to hold."""
    market = dict(MARKET, symbols=symbols)
    first = fake_exchange.Market(market).instruments[0]["instId"]
    body = compact(tiny_rows_answer(CANDLE_BODY_CAP))
    return {"market": market, "routes": [
        {"path": CANDLES, "query": {"instId": first, "bar": "1m"},
         "responses": [{"body": body, "delay_ms": late_ms}]},
        {"path": CANDLES, "responses": [{"body": body}]}]}


def run_reaped(ex, cwd, args, env_extra=None):
    """Runs corvane; returns its exit status, output and peak RSS in KiB."""
    peak_file = os.path.join(cwd, "peak")
    with open(os.path.join(cwd, "stdout"), "w+b") as out, \
            open(os.path.join(cwd, "stderr"), "w+b") as err:
        rc = subprocess.call([sys.executable, "-c", REAPER, peak_file, corvane_bin()] + args,
                             cwd=cwd, env=corvane_env(ex, env_extra), stdin=subprocess.DEVNULL,
                             stdout=out, stderr=err)
        out.seek(0)
        err.seek(0)
        return rc, out.read(), err.read(), read_reaped_usage(peak_file)[0]


class PeakMemoryTest(unittest.TestCase):
    def assert_peak_bounded(self, peak_kib, what):
        if not instrumented(corvane_bin()):
            self.assertLess(peak_kib, PEAK_BOUND_KIB, what)

    def test_largest_accepted_candle_answer_fits_a_small_pod(self):
        symbol = fake_exchange.Market(MARKET).instruments[0]["instId"]
        under = tiny_rows_answer(CANDLE_BODY_CAP)
        over = dict(under, data=under["data"] + [TINY_ROW])
        self.assertLessEqual(len(compact(under)), CANDLE_BODY_CAP)
        self.assertGreater(len(compact(over)), CANDLE_BODY_CAP)
        routes = [
            {"path": CANDLES, "query": {"instId": symbol, "bar": "1m"},
             "responses": [{"json": under}]},
            # Compressed, so that only the inflated bytes can tell the size.
            {"path": CANDLES, "query": {"instId": symbol, "bar": "3m"},
             "responses": [{"json": over, "gzip": True}]},
            # The same rows with white space, for the general reader.
            {"path": CANDLES, "query": {"instId": symbol, "bar": "5m"},
             "responses": [{"body": json.dumps(tiny_rows_answer(CANDLE_BODY_CAP * 3 // 4))}]},
        ]
        with tempfile.TemporaryDirectory() as tmp, \
                FakeExchange({"market": MARKET, "routes": routes}) as ex:
            rc, out, err, peak_kib = run_reaped(ex, tmp, ["-out", "r.jsonl"])
            with open(os.path.join(tmp, "r.jsonl"), "rb") as f:
                rows = [json.loads(line) for line in f]
            requests = ex.requests(CANDLES)
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(json.loads(out)["failed"], 1)
        by_interval = {}
        for r in rows:
            by_interval.setdefault(r["interval"], []).append(r)
        self.assertEqual([r["candles"] for r in by_interval["1m"]], [len(under["data"])] * 24)
        self.assertEqual([r.get("error") for r in by_interval["3m"]], ["response body too large"])
        self.assertEqual(len(by_interval["5m"]), 24)
        self.assertEqual(len([r for r in requests if r["query"]["bar"] == "3m"]), 3)
        self.assert_peak_bounded(peak_kib, "candle answers")

    def test_concurrent_run_holds_few_large_answers(self):
        """Five symbols, every answer just under the cap, the first one 15 s
        late, 100 requests a second: the series behind the late one are held
        up to the byte bound, and nothing more starts meanwhile."""
        require_rate_mode()
        with tempfile.TemporaryDirectory() as tmp, FakeExchange(large_answers_script()) as ex:
            rc, out, err, peak_kib = run_reaped(ex, tmp, ["-out", "r.jsonl"],
                                                {"CORVANE_RATE": "100"})
            requests = ex.requests(CANDLES)
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(json.loads(out)["failed"], 0)
        self.assertEqual(len(requests), 5 * 7)
        # While the first answer is late, the byte bound (32 MiB, some 7.7
        # MiB of candles each) stops the starts after a few series.
        early = [r for r in requests if r["t"] < requests[0]["t"] + 10]
        self.assertLess(len(early), 12)
        self.assert_peak_bounded(peak_kib, "concurrent large answers")

    def test_largest_accepted_instrument_answers_fit_a_small_pod(self):
        real = fake_exchange.Market(MARKET).instruments[0]
        first = compact(real)
        # ctType is carried only: the instrument still qualifies with a long one.
        head = '{"code":"0","msg":"","data":[' + compact(dict(real, ctType=""))[:-len('"}')]
        tail = '"}]}'
        long_text = head + "x" * (INSTRUMENT_BODY_CAP - len(head) - len(tail)) + tail
        self.assertEqual(len(long_text), INSTRUMENT_BODY_CAP)
        cases = [
            ("one long text", long_text),
            ("as many instruments as decode", instrument_answer(first, "{}", MAX_INSTRUMENTS - 1)),
        ]
        for name, body in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp, \
                    FakeExchange({"market": MARKET, "routes": [
                        {"path": INSTRUMENTS, "responses": [{"body": body}]}]}) as ex:
                rc, out, err, peak_kib = run_reaped(ex, tmp, ["-out", "r.jsonl"])
                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(json.loads(out)["symbols"], 1)
                self.assert_peak_bounded(peak_kib, name)

    def test_instrument_answers_over_a_bound_are_refused(self):
        first = compact(fake_exchange.Market(MARKET).instruments[0])
        fill = (INSTRUMENT_BODY_CAP - len(instrument_answer(first, "", 0))) // len(",{}")
        cases = [
            ("one instrument too many", instrument_answer(first, "{}", MAX_INSTRUMENTS)),
            ("the cap filled with {}", instrument_answer(first, "{}", fill)),
            ("one byte over the cap", instrument_answer(first, "{}", fill) + " " *
             (INSTRUMENT_BODY_CAP + 1 - len(instrument_answer(first, "{}", fill)))),
        ]
        for name, body in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp, \
                    FakeExchange({"market": MARKET, "routes": [
                        {"path": INSTRUMENTS, "responses": [{"body": body}]}]}) as ex:
                rc, _, err, peak_kib = run_reaped(ex, tmp, ["-out", "r.jsonl"])
                self.assertEqual((rc, err),
                                 (2, b"fetch instruments failed: response body too large\n"))
                self.assertEqual(len(ex.requests(INSTRUMENTS)), 3)
                self.assert_peak_bounded(peak_kib, name)


if __name__ == "__main__":
    unittest.main()
