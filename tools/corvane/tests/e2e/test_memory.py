"""Peak memory of a run stays bounded by what it needs: the largest candle
answer a run accepts, made of the smallest rows that parse, keeps the run
well inside the 128 MiB a Kubernetes pod of the recipe gets; one row more and
the answer is refused like any failed attempt."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

from e2e.harness import FakeExchange, corvane_bin, corvane_env, testdata_dir

sys.path.insert(0, testdata_dir())
import fake_exchange  # noqa: E402

CANDLES = "/api/v5/market/candles"
CANDLE_BODY_CAP = 4 << 20
TINY_ROW = ["1", "1", "1", "1", "1", "1"]  # the smallest row that parses
MARKET = {"seed": 12, "symbols": 1, "extra_instruments": False}


def compact(value):
    return json.dumps(value, separators=(",", ":"))


def tiny_rows_answer(max_bytes):
    """A code "0" envelope of as many tiny rows as fit in max_bytes."""
    empty = len(compact({"code": "0", "msg": "", "data": []}))
    per_row = len(compact(TINY_ROW)) + 1
    rows = (max_bytes - empty + 1) // per_row
    return {"code": "0", "msg": "", "data": [TINY_ROW] * rows}


def instrumented(binary):
    """Whether the binary was built with AddressSanitizer, whose shadow
    memory and quarantine say nothing about a production run's peak."""
    with open(binary, "rb") as f:
        return b"__asan_init" in f.read()


def run_reaped(ex, cwd, args):
    """Runs corvane and reaps it with wait4, which reports its peak RSS."""
    with open(os.path.join(cwd, "stdout"), "w+b") as out, \
            open(os.path.join(cwd, "stderr"), "w+b") as err:
        proc = subprocess.Popen([corvane_bin()] + args, cwd=cwd, env=corvane_env(ex),
                                stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return proc.returncode, out.read(), err.read(), usage.ru_maxrss


class CandleAnswerSizeTest(unittest.TestCase):
    def test_largest_accepted_answer_fits_a_small_pod(self):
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
        self.assertEqual(len([r for r in requests if r["query"]["bar"] == "3m"]), 3)
        if not instrumented(corvane_bin()):
            self.assertLess(peak_kib, 96 * 1024)


if __name__ == "__main__":
    unittest.main()
