"""Whole runs of the corvane binary against the fake exchange: the result and
trade lines, the summary, the request order and pacing, and the exit status
when the exchange or an output file fails."""

import json
import math
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from decimal import Decimal

from e2e.harness import FakeExchange, corvane_bin, corvane_env, run_corvane, testdata_dir

sys.path.insert(0, testdata_dir())
import fake_exchange  # noqa: E402  (the market generator, to know its symbols)

INTERVALS = ["1m", "3m", "5m", "15m", "30m", "1h", "2h"]
BAR_CODES = {"1m": "1m", "3m": "3m", "5m": "5m", "15m": "15m", "30m": "30m",
             "1h": "1H", "2h": "2H"}
STRATEGIES = ["strategy1_baseline", "strategy1_refined", "strategy2_baseline"]
THRESHOLDS = [0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.4, 0.5]
CANDLES = "/api/v5/market/candles"
INSTRUMENTS = "/api/v5/public/instruments"


def round2(x):
    """Two decimals, halves away from zero, on the exact binary value."""
    y = x * 100
    if math.isnan(y) or math.isinf(y) or abs(y) >= 2.0 ** 52:
        return x
    r = float(math.trunc(y))
    if abs(y - r) >= 0.5:
        r += math.copysign(1.0, y)
    if r == 0:
        r = math.copysign(0.0, y)
    return r / 100


def number_text(x):
    """A float as the output records write it (plain notation in range)."""
    if x == 0:
        return "-0" if math.copysign(1.0, x) < 0 else "0"
    text = format(Decimal(repr(x)).normalize(), "f")
    return text


def summary_text(fields):
    lines = ["{"]
    items = list(fields.items())
    for i, (key, value) in enumerate(items):
        if isinstance(value, str):
            encoded = json.dumps(value)
        elif isinstance(value, float):
            encoded = number_text(value)
        else:
            encoded = str(value)
        lines.append('  "%s": %s%s' % (key, encoded, "," if i + 1 < len(items) else ""))
    lines.append("}")
    return "\n".join(lines) + "\n"


def read_lines(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data == b"" or data.endswith(b"\n"), "last line incomplete"
    return [json.loads(line) for line in data.splitlines()]


def market_symbols(config):
    market = fake_exchange.Market(config)
    return sorted(i["instId"] for i in market.instruments
                  if i["state"] == "live" and i["settleCcy"] == "USDT"
                  and i["instId"].endswith("-USDT-SWAP"))


def candle_route(symbol, interval, responses):
    return {"path": CANDLES, "query": {"instId": symbol, "bar": BAR_CODES[interval]},
            "responses": responses}


class SweepRunTest(unittest.TestCase):
    """One run over a small market where three series fail in three ways."""

    MARKET = {"seed": 11, "symbols": 3, "extra_instruments": True, "candles": 300}

    @classmethod
    def setUpClass(cls):
        cls.symbols = market_symbols(cls.MARKET)
        a, b, c = cls.symbols
        cls.failures = {
            (a, "5m"): "okx code=50011 msg=Too Many Requests",
            (b, "1h"): "candles too few: 79",
            (c, "15m"): None,  # an HTML page: the JSON reader's own message
        }
        market = fake_exchange.Market(cls.MARKET)
        rows_79 = list(reversed(market.candle_rows(b, "1H")))[:79]
        script = {
            "market": cls.MARKET,
            "routes": [
                candle_route(a, "5m", [
                    {"json": {"code": "50011", "msg": "busy", "data": []}},
                    {"json": {"code": "50011", "msg": "busy", "data": []}},
                    {"json": {"code": "50011", "msg": "Too Many Requests", "data": []}}]),
                candle_route(b, "1h", [{"json": {"code": "0", "msg": "", "data": rows_79}}]),
                candle_route(c, "15m", [{"status": 200, "body": "<html><body>maintenance</body></html>",
                                         "headers": {"Content-Type": "text/html"}}]),
            ],
        }
        cls.tmp = tempfile.mkdtemp(prefix="corvane-e2e-")
        with FakeExchange(script) as ex:
            cls.rc, cls.out, cls.err = run_corvane(
                ["-out", "sweep.jsonl", "-trades-out", "trades.jsonl"], ex, cwd=cls.tmp)
            cls.log = ex.log()
        cls.rows = read_lines(os.path.join(cls.tmp, "sweep.jsonl"))
        cls.trades = read_lines(os.path.join(cls.tmp, "trades.jsonl"))

    def test_exit_status_and_quiet_stderr(self):
        self.assertEqual(self.rc, 0, self.err)
        self.assertEqual(self.err, b"")

    def test_lines_in_grid_order(self):
        expected = []
        for symbol in self.symbols:
            for interval in INTERVALS:
                if (symbol, interval) in self.failures:
                    expected.append((symbol, interval, "", 0))
                    continue
                for strategy in STRATEGIES:
                    for th in THRESHOLDS:
                        expected.append((symbol, interval, strategy, th))
        got = [(r["inst_id"], r["interval"], r["strategy"], r["threshold"]) for r in self.rows]
        self.assertEqual(got, expected)

    def test_error_lines(self):
        errors = [r for r in self.rows if "error" in r]
        self.assertEqual(len(errors), 3)
        for r in errors:
            want = self.failures[(r["inst_id"], r["interval"])]
            if want is not None:
                self.assertEqual(r["error"], want)
            else:
                self.assertTrue(r["error"])
            self.assertEqual(list(r.keys())[-1], "error")
            self.assertEqual(r["candles"], 0)
            self.assertEqual(r["metrics"], {"trades": 0, "wins": 0, "losses": 0, "win_rate": 0,
                                            "realized_roi_pct": 0, "max_drawdown_pct": 0})
            self.assertEqual(r["provider"], "okx_public")

    def test_result_lines_are_consistent(self):
        for r in self.rows:
            if "error" in r:
                continue
            m = r["metrics"]
            self.assertEqual(r["candles"], 300)
            self.assertEqual(m["trades"], m["wins"] + m["losses"])
            if r["strategy"] == "strategy1_refined" and (r["interval"], r["threshold"]) not in (
                    ("3m", 0.1), ("5m", 0.25), ("1h", 0.1)):
                self.assertEqual(m["trades"], 0)

    def test_trades_match_result_lines(self):
        by_combo = {}
        for t in self.trades:
            key = (t["inst_id"], t["interval"], t["strategy"], t["threshold"])
            by_combo.setdefault(key, []).append(t)
        for r in self.rows:
            if "error" in r:
                continue
            key = (r["inst_id"], r["interval"], r["strategy"], r["threshold"])
            ts = by_combo.pop(key, [])
            m = r["metrics"]
            self.assertEqual(len(ts), m["trades"], key)
            self.assertEqual(sum(1 for t in ts if t["realized_roi_pct"] > 0), m["wins"], key)
            total = 0.0
            for t in ts:
                total += t["realized_roi_pct"]
            self.assertEqual(round2(total), m["realized_roi_pct"], key)
            for t in ts:
                self.assertEqual((t["run_at"], t["host"], t["provider"]),
                                 (r["run_at"], r["host"], "okx_public"))
        self.assertEqual(by_combo, {})
        self.assertGreater(len(self.trades), 0, "the synthetic market should trade")

    def test_summary_bytes(self):
        good = [r for r in self.rows if "error" not in r]
        total = 0.0
        for r in good:
            total += r["metrics"]["realized_roi_pct"]
        first = self.rows[0]
        fields = {
            "run_at": first["run_at"], "host": first["host"], "shard": 0, "shards": 1,
            "symbols": 3, "combos": len(good), "failed": 3,
            "trades": sum(r["metrics"]["trades"] for r in good),
            "wins": sum(r["metrics"]["wins"] for r in good),
            "losses": sum(r["metrics"]["losses"] for r in good),
            "realized_roi_pct": round2(total), "output": "sweep.jsonl",
        }
        self.assertEqual(len(good), 24 * (3 * 7 - 3))
        self.assertEqual(self.out.decode(), summary_text(fields))

    def test_request_order_and_pacing(self):
        requests = [e for e in self.log if e["event"] == "request"]
        self.assertEqual(requests[0]["path"], INSTRUMENTS)
        self.assertEqual(requests[0]["query"], {"instType": "SWAP"})
        expected = []
        for symbol in self.symbols:
            for interval in INTERVALS:
                attempts = 3 if (symbol, interval) == (self.symbols[0], "5m") else 1
                expected += [(symbol, BAR_CODES[interval], "300")] * attempts
        # The HTML answer fails three attempts as well.
        got = [(e["query"]["instId"], e["query"]["bar"], e["query"]["limit"]) for e in requests[1:]]
        c15 = (self.symbols[2], "15m", "300")
        i = expected.index(c15)
        expected[i:i + 1] = [c15] * 3
        self.assertEqual(got, expected)
        for e in requests:
            self.assertEqual(e["headers"].get("user-agent"), "corvane/1.0")

        # Gaps between consecutive candle requests: at least 80 ms after a
        # good series, 0.5 / 1 / 1.5 s after failed attempts, and no pause
        # after "candles too few".
        times = [e["t"] for e in requests[1:]]
        series = [(e["query"]["instId"], e["query"]["bar"]) for e in requests[1:]]
        for k in range(len(times) - 1):
            gap = times[k + 1] - times[k]
            key = series[k]
            if key in ((self.symbols[0], "5m"), (self.symbols[2], "15m")):
                attempt = 1 + series[:k].count(key)
                self.assertGreaterEqual(gap, 0.5 * attempt - 0.01, (key, attempt))
            elif key == (self.symbols[1], "1H"):
                self.assertLess(gap, 0.5, key)
            else:
                self.assertGreaterEqual(gap, 0.08 - 0.002, key)

    def test_one_connection_for_the_whole_run(self):
        connects = [e for e in self.log if e["event"] == "connect"]
        self.assertEqual(len(connects), 1)


class FailureModesTest(unittest.TestCase):
    """Exit statuses and files when the exchange or an output file fails."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="corvane-e2e-")

    def path(self, name):
        return os.path.join(self.tmp, name)

    def test_unreachable_exchange(self):
        with open(self.path("sweep.jsonl"), "w") as f:
            f.write("previous\n")
        # Nothing listens on port 1 of the loopback address.
        env = {"CORVANE_API_BASE": "https://127.0.0.1:1"}
        start = time.monotonic()
        rc, out, err = run_corvane(["-trades-out", "t.jsonl"], None, cwd=self.tmp, env_extra=env)
        elapsed = time.monotonic() - start
        self.assertEqual(rc, 2)
        self.assertEqual(out, b"")
        self.assertTrue(err.startswith(b"fetch instruments failed: "), err)
        self.assertTrue(err.endswith(b"\n") and err.count(b"\n") == 1, err)
        self.assertGreaterEqual(elapsed, 4.2)
        self.assertEqual(sorted(os.listdir(self.tmp)), ["sweep.jsonl"])
        with open(self.path("sweep.jsonl")) as f:
            self.assertEqual(f.read(), "previous\n")

    def test_dev_full_results(self):
        with FakeExchange({"market": {"seed": 3, "symbols": 1}}) as ex:
            rc, out, err = run_corvane(["-out", "/dev/full", "-trades-out", "t.jsonl"], ex,
                                       cwd=self.tmp)
        self.assertEqual(rc, 1)
        summary = json.loads(out)
        self.assertEqual(summary["combos"], 7 * 24)
        self.assertEqual(summary["output"], "/dev/full")
        self.assertEqual(err, b"write /dev/full: no space left on device\n")
        # The trades file went on regardless.
        self.assertEqual(len(read_lines(self.path("t.jsonl"))), summary["trades"])

    def test_unopenable_trades_file_keeps_results(self):
        with open(self.path("sweep.jsonl"), "w") as f:
            f.write("previous results\n")
        os.mkdir(self.path("sub"))
        with FakeExchange({"market": {"seed": 3, "symbols": 1}}) as ex:
            rc, out, err = run_corvane(["-trades-out", "nodir/trades.jsonl"], ex, cwd=self.tmp)
            rc2, _, err2 = run_corvane(["-out", "new.jsonl", "-trades-out", "sub"], ex,
                                       cwd=self.tmp)
        self.assertEqual(rc, 2)
        self.assertEqual(out, b"")
        self.assertEqual(err, b"open nodir/trades.jsonl: no such file or directory\n")
        with open(self.path("sweep.jsonl")) as f:
            self.assertEqual(f.read(), "previous results\n")
        # A results file that did not exist before is not left behind.
        self.assertEqual(rc2, 2)
        self.assertEqual(err2, b"open sub: is a directory\n")
        self.assertFalse(os.path.exists(self.path("new.jsonl")))

    def test_empty_universe(self):
        with FakeExchange({"market": {"seed": 3, "symbols": 4}}) as ex:
            rc, out, err = run_corvane(["-shards", "2", "-shard", "5", "-trades-out", "t.jsonl"],
                                       ex, cwd=self.tmp)
            candle_requests = ex.requests(CANDLES)
        self.assertEqual(rc, 0, err)
        self.assertEqual(candle_requests, [])
        self.assertEqual(os.path.getsize(self.path("sweep.jsonl")), 0)
        self.assertEqual(os.path.getsize(self.path("t.jsonl")), 0)
        summary = json.loads(out)
        self.assertEqual([summary[k] for k in ("shard", "shards", "symbols", "combos", "failed",
                                               "trades", "wins", "losses", "realized_roi_pct")],
                         [5, 2, 0, 0, 0, 0, 0, 0, 0])

    def test_trades_file_changes_nothing_else(self):
        with FakeExchange({"market": {"seed": 5, "symbols": 1}}) as ex:
            _, out1, _ = run_corvane(["-out", "a.jsonl", "-trades-out", "t.jsonl"], ex, cwd=self.tmp)
            _, out2, _ = run_corvane(["-out", "a.jsonl"], ex, cwd=self.tmp)
            with open(self.path("a.jsonl"), "rb") as f:
                first = f.read()
            _, out3, _ = run_corvane(["-out", "b.jsonl", "-trades-out", ""], ex, cwd=self.tmp)

        def strip_stamp(text):
            return [dict(json.loads(l), run_at="") for l in text.splitlines()]

        with open(self.path("b.jsonl"), "rb") as f:
            self.assertEqual(strip_stamp(first), strip_stamp(f.read()))
        self.assertEqual(dict(json.loads(out1), run_at=""), dict(json.loads(out2), run_at=""))
        self.assertEqual(dict(json.loads(out3), run_at="", output="a.jsonl"),
                         dict(json.loads(out2), run_at=""))
        self.assertEqual(sorted(os.listdir(self.tmp)), ["a.jsonl", "b.jsonl", "t.jsonl"])

    def test_sigkill_leaves_complete_lines(self):
        with FakeExchange({"market": {"seed": 9, "symbols": 6}}) as ex:
            proc = subprocess.Popen([corvane_bin(), "-out", "r.jsonl", "-trades-out", "t.jsonl"],
                                    cwd=self.tmp, env=corvane_env(ex),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                if os.path.exists(self.path("r.jsonl")) and os.path.getsize(self.path("r.jsonl")) > 20000:
                    break
                time.sleep(0.01)
            proc.send_signal(signal.SIGKILL)
            proc.wait()
        self.assertEqual(proc.returncode, -signal.SIGKILL)
        rows = read_lines(self.path("r.jsonl"))
        self.assertGreater(len(rows), 0)
        read_lines(self.path("t.jsonl"))


class CommandLineTest(unittest.TestCase):
    """The binary's own option handling (the parser is tested in depth in C++)."""

    def test_help_and_errors(self):
        listing = (
            "Usage of %s:\n"
            "  -max-symbols int\n    \tmax symbols per worker, 0 all shard\n"
            "  -out string\n    \toutput jsonl (default \"sweep.jsonl\")\n"
            "  -shard int\n    \tshard index\n"
            "  -shards int\n    \ttotal shards (default 1)\n"
            "  -trades-out string\n    \toptional trade-level jsonl output\n") % corvane_bin()
        cases = [
            (["-h"], 0, listing),
            (["--help"], 0, listing),
            (["-nope"], 2, "flag provided but not defined: -nope\n" + listing),
            (["-shard", "x1"], 2, 'invalid value "x1" for flag -shard: parse error\n' + listing),
            (["-out"], 2, "flag needs an argument: -out\n" + listing),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for args, status, text in cases:
                rc, out, err = run_corvane(args, None, cwd=tmp,
                                           env_extra={"CORVANE_API_BASE": "https://127.0.0.1:1"})
                self.assertEqual((rc, out, err.decode()), (status, b"", text), args)
            self.assertEqual(os.listdir(tmp), [])


if __name__ == "__main__":
    unittest.main()
