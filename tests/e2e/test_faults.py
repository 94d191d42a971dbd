"""The fault matrix: a misbehaving exchange costs the affected series one error
line (or, for the instrument list, ends the run with status 2) and changes no
other line."""

import base64
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from e2e.harness import FakeExchange, corvane_bin, corvane_env, run_corvane, testdata_dir

sys.path.insert(0, testdata_dir())
import fake_exchange  # noqa: E402

CANDLES = "/api/v5/market/candles"
INSTRUMENTS = "/api/v5/public/instruments"
MARKET = {"seed": 31, "symbols": 3, "extra_instruments": False, "candles": 300}
BAR_CODES = {"1m": "1m", "3m": "3m", "5m": "5m", "15m": "15m", "30m": "30m",
             "1h": "1H", "2h": "2H"}


def symbols():
    return sorted(i["instId"] for i in fake_exchange.Market(MARKET).instruments)


def good_answer(symbol, bar):
    rows = list(reversed(fake_exchange.Market(MARKET).candle_rows(symbol, bar)))
    return {"json": {"code": "0", "msg": "", "data": rows}}


def lines(path):
    with open(path, "rb") as f:
        return [dict(json.loads(l), run_at="") for l in f]


def fault_matrix(a, b):
    """The candle faults of the matrix for symbols a and b: (failing,
    recovering, routes). failing maps an interval of a to responses that
    fail every attempt; recovering maps (symbol, interval) to a fault on the
    first attempt followed by the good answer; routes is the script's list."""
    target = "{base}" + CANDLES + "?instId=%s&bar=%s&limit=300"
    huge = 100 * 1024 * 1024
    failing = {
        "1m": [{"reset": True}],
        "3m": [{"status": 200, "body": "<!DOCTYPE html><html><body>502 Bad Gateway</body></html>",
                "headers": {"Content-Type": "text/html"}}],
        "30m": [dict(good_answer(a, "30m"), gzip=True, gzip_truncate=2000)],
        "1h": [{"body_b64": base64.b64encode(bytes(range(256)) * 8).decode()}],
        "2h": [{"body_repeat": {"text": "[" * 64 + "x" * 960, "count": huge // 1024}}],
        "5m": [{"redirect": target % (a, "5m")}],
    }
    recovering = {
        (a, "15m"): [{"json": {"code": "0", "data": []}, "stall_after_bytes": 10,
                      "stall_ms": -1},
                     good_answer(a, "15m")],
        (b, "1h"): [dict(good_answer(b, "1H"), slow_headers_ms=25000), good_answer(b, "1H")],
    }
    routes = []
    for interval, responses in failing.items():
        routes.append({"path": CANDLES, "query": {"instId": a, "bar": BAR_CODES[interval]},
                       "responses": responses})
    for (symbol, interval), responses in recovering.items():
        routes.append({"path": CANDLES,
                       "query": {"instId": symbol, "bar": BAR_CODES[interval]},
                       "responses": responses})
    return failing, recovering, routes


class CandleFaultMatrixTest(unittest.TestCase):
    """Every interval of the first symbol meets a different fault, the second
    symbol's headers are slow once, and the third symbol is served normally
    throughout."""

    @classmethod
    def setUpClass(cls):
        cls.a, cls.b, cls.c = symbols()
        cls.failing, cls.recovering, routes = fault_matrix(cls.a, cls.b)
        cls.tmp = tempfile.mkdtemp(prefix="corvane-faults-")
        with FakeExchange({"market": MARKET}) as ex:
            rc, _, err = run_corvane(["-out", "baseline.jsonl"], ex, cwd=cls.tmp)
            assert rc == 0, err
        with FakeExchange({"market": MARKET, "routes": routes}) as ex:
            # Output goes to files so that the child can be reaped with
            # wait4, which reports its own peak memory.
            with open(os.path.join(cls.tmp, "stdout"), "w+b") as out, \
                    open(os.path.join(cls.tmp, "stderr"), "w+b") as err:
                proc = subprocess.Popen([corvane_bin(), "-out", "faults.jsonl"], cwd=cls.tmp,
                                        env=corvane_env(ex), stdin=subprocess.DEVNULL,
                                        stdout=out, stderr=err)
                _, status, usage = os.wait4(proc.pid, 0)
                proc.returncode = os.waitstatus_to_exitcode(status)
                out.seek(0)
                err.seek(0)
                cls.out, cls.err = out.read(), err.read()
            cls.rc = proc.returncode
            cls.peak_rss_kib = usage.ru_maxrss
            cls.log = ex.log()
        cls.baseline = lines(os.path.join(cls.tmp, "baseline.jsonl"))
        cls.faults = lines(os.path.join(cls.tmp, "faults.jsonl"))

    def requests_for(self, interval, symbol=None):
        return [e for e in self.log if e["event"] == "request" and e["path"] == CANDLES
                and e["query"].get("instId") == (symbol or self.a)
                and e["query"].get("bar") == BAR_CODES[interval]]

    def test_run_completes(self):
        self.assertEqual(self.rc, 0, self.err)
        self.assertEqual(self.err, b"")
        summary = json.loads(self.out)
        self.assertEqual(summary["failed"], len(self.failing))

    def test_huge_body_is_not_buffered(self):
        # 100 MB came down three times; the client keeps at most 4 MiB of a
        # candle answer.
        self.assertLess(self.peak_rss_kib, 80 * 1024)

    def test_failing_series_become_one_error_line_each(self):
        errors = {r["interval"]: r["error"] for r in self.faults if "error" in r}
        self.assertEqual(set(errors), set(self.failing))
        self.assertTrue(all(r["inst_id"] == self.a for r in self.faults if "error" in r))
        self.assertEqual(errors["2h"], "response body too large")
        for interval, text in errors.items():
            self.assertTrue(text and "\n" not in text, (interval, text))
        for interval in self.failing:
            want = {3 * 11} if interval == "5m" else {3}  # a redirect loop: 11 requests an attempt
            if interval == "1m":
                # A reset on a pooled connection looks like a connection the
                # server closed while idle: the transport replays the GET once
                # on a fresh connection, within the same attempt.
                want = {3, 4}
            self.assertIn(len(self.requests_for(interval)), want, interval)

    def test_recovered_series_and_other_lines_are_unchanged(self):
        kept = [r for r in self.baseline
                if not (r["inst_id"] == self.a and r["interval"] in self.failing)]
        self.assertEqual([r for r in self.faults if "error" not in r], kept)
        # The sweep's client gives up on a stalled body or slow headers after
        # 20 s and the retry, 0.5 s later, gets the series.
        for symbol, interval in ((self.a, "15m"), (self.b, "1h")):
            attempts = self.requests_for(interval, symbol)
            self.assertEqual(len(attempts), 2, (symbol, interval))
            self.assertGreaterEqual(attempts[1]["t"] - attempts[0]["t"], 20.4, (symbol, interval))


class InstrumentListFaultTest(unittest.TestCase):
    """Faults that stop the instrument list end the run with status 2 and no
    output file."""

    def run_failing(self, exchange, env_extra=None):
        with tempfile.TemporaryDirectory() as tmp:
            rc, out, err = run_corvane([], exchange, cwd=tmp, env_extra=env_extra)
            self.assertEqual(os.listdir(tmp), [])
        self.assertEqual(rc, 2, err)
        self.assertEqual(out, b"")
        self.assertTrue(err.startswith(b"fetch instruments failed: "), err)
        self.assertEqual(err.count(b"\n"), 1, err)
        return err

    def test_refused_certificates(self):
        for cert in ("rogue", "other-host"):
            with FakeExchange({"market": MARKET}, cert=cert) as ex:
                self.run_failing(ex)
                handshakes = [e for e in ex.log() if e["event"] in ("tls", "tls_error")]
                requests = [e for e in ex.log() if e["event"] == "request"]
            self.assertEqual(len(handshakes), 3, cert)
            self.assertEqual(requests, [], cert)

    def test_proxy_that_is_down(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        with FakeExchange({"market": MARKET}) as ex:
            self.run_failing(ex, {"HTTPS_PROXY": "http://127.0.0.1:%d" % port})
            self.assertEqual([e for e in ex.log() if e["event"] == "connect"], [])

    def test_instrument_list_over_its_cap(self):
        # Compressed, so that only the inflated bytes can tell the size.
        over = {"body_repeat": {"text": "x" * 1024, "count": (8 << 10) + 1}, "gzip": True}
        with FakeExchange({"routes": [{"path": INSTRUMENTS, "responses": [over]}]}) as ex:
            err = self.run_failing(ex)
            self.assertEqual(len(ex.requests(INSTRUMENTS)), 3)
        self.assertEqual(err, b"fetch instruments failed: response body too large\n")

    def test_reset_and_bodies_that_do_not_decode(self):
        for name, response in [
                ("reset", {"reset": True}),
                ("html", {"status": 200, "body": "<html><body>down</body></html>"}),
                ("garbage", {"body_b64": base64.b64encode(bytes(range(256))).decode()}),
        ]:
            script = {"routes": [{"path": INSTRUMENTS, "responses": [response]}]}
            with FakeExchange(script) as ex:
                self.run_failing(ex)
                self.assertEqual(len([e for e in ex.log() if e["event"] == "request"]), 3, name)


if __name__ == "__main__":
    unittest.main()
