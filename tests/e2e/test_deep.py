"""Deep history (CORVANE_CANDLES=N): the same candles give the same bytes
whether served as one oversized page at today's depth or page by page at
N, serial, concurrent, archived, replayed and resumed; the requests of a
deep serial run; refused values; the refined strategy's 3m time stop.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from e2e.harness import (FakeExchange, corvane_bin, corvane_env, run_corvane, sweep_bytes,
                         testdata_dir)

sys.path.insert(0, testdata_dir())
import fake_exchange  # noqa: E402

CANDLES = "/api/v5/market/candles"
HISTORY = "/api/v5/market/history-candles"
INSTRUMENTS = "/api/v5/public/instruments"
BAR_CODES = {"1m": "1m", "3m": "3m", "5m": "5m", "15m": "15m", "30m": "30m",
             "1h": "1H", "2h": "2H"}
# 1,600 candles a series: five pages of the candles endpoint (the fifth
# short at its 1,440-candle horizon), then two of the history endpoint.
DEPTH = 1600
MARKET = {"seed": 31, "symbols": 2, "extra_instruments": False, "candles": DEPTH}
ARGS = ["-out", "sweep.jsonl", "-trades-out", "trades.jsonl"]
STAMP = re.compile(rb'"run_at": ?"[^"]*"')


def symbols(market=MARKET):
    return sorted(i["instId"] for i in fake_exchange.Market(market).instruments)


def oversized_routes(market=MARKET):
    """Every series' whole history as one answer to today's single request."""
    m = fake_exchange.Market(market)
    routes = []
    for inst in m.instruments:
        for bar in BAR_CODES.values():
            data = list(reversed(m.candle_rows(inst["instId"], bar)))
            routes.append({"path": CANDLES, "query": {"instId": inst["instId"], "bar": bar},
                           "responses": [{"json": {"code": "0", "msg": "", "data": data}}]})
    return routes


def read(path):
    with open(path, "rb") as f:
        return f.read()


def outputs(cwd, out):
    """Results, trades and summary of a run in cwd, without the run stamp."""
    return (STAMP.sub(b"", read(os.path.join(cwd, "sweep.jsonl"))),
            STAMP.sub(b"", read(os.path.join(cwd, "trades.jsonl"))),
            STAMP.sub(b"", out))


def deep(n, **more):
    env = {"CORVANE_CANDLES": str(n)}
    env.update(more)
    return env


class SameCandlesSameBytes(unittest.TestCase):
    """One oversized page at today's depth keeps every row; the same
    candles paged at CORVANE_CANDLES equal to their count give the same
    series, hence the same result and trade bytes, in every mode."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="corvane-deep-")
        d = os.path.join(cls.tmp, "oversized")
        os.mkdir(d)
        with FakeExchange({"routes": oversized_routes(), "market": MARKET}) as ex:
            cls.reference = sweep_bytes(ex, d, "x")
            cls.reference_requests = ex.requests(CANDLES)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)

    def run_in(self, name, ex, env):
        d = os.path.join(self.tmp, name)
        os.mkdir(d)
        return sweep_bytes(ex, d, "x", env_extra=env)

    def test_paged_runs_give_the_oversized_pages_bytes(self):
        self.assertEqual(len(self.reference_requests), len(symbols()) * 7)
        counts = set(re.findall(rb'"candles":(\d+)', self.reference[0]))
        self.assertEqual(counts, {str(DEPTH).encode()})
        archive = os.path.join(self.tmp, "archive")
        with FakeExchange({"market": MARKET}) as ex:
            serial = self.run_in("serial", ex, deep(DEPTH))
            serial_requests = ex.requests()
            concurrent = self.run_in("concurrent", ex, deep(DEPTH, CORVANE_RATE="50"))
            recorded = self.run_in("recorded", ex, deep(DEPTH, CORVANE_ARCHIVE=archive))
        self.assertEqual(serial, self.reference)
        self.assertEqual(concurrent, self.reference)
        self.assertEqual(recorded, self.reference)
        # 7 pages a series: 5 of the candles endpoint, 2 of history.
        series = len(symbols()) * 7
        instruments = [r for r in serial_requests if r["path"] not in (CANDLES, HISTORY)]
        self.assertEqual(len(instruments), 1)
        self.assertEqual(len([r for r in serial_requests if r["path"] == CANDLES]), 5 * series)
        self.assertEqual(len([r for r in serial_requests if r["path"] == HISTORY]), 2 * series)

        # The replay needs no network and gives the same bytes; at another
        # depth it is refused before anything is written.
        d = os.path.join(self.tmp, "replay")
        os.mkdir(d)
        self.assertEqual(sweep_bytes(None, d, "x", env_extra=deep(DEPTH, CORVANE_REPLAY=archive,
                                                                   CORVANE_API_BASE="https://127.0.0.1:1")),
                         self.reference)
        for other in ({}, deep(1500), deep(300)):
            with self.subTest(other=other):
                d = tempfile.mkdtemp(dir=self.tmp)
                env = dict(other, CORVANE_REPLAY=archive)
                rc, out, err = run_corvane(ARGS, None, cwd=d, env_extra=env)
                self.assertEqual(rc, 2)
                self.assertIn(b"CORVANE_CANDLES", err)
                self.assertEqual(os.listdir(d), [])
                self.assertEqual(out, b"")


class DeepSerialRequests(unittest.TestCase):
    """A young symbol and a page that fails for good, in a whole run:
    serial, and concurrent with the same requests and bytes."""

    def test_young_symbol_and_failed_page(self):
        market = {"seed": 5, "symbols": 2, "extra_instruments": False, "candles": 2000}
        young, old = symbols(market)
        market["young"] = {young: 350}
        end = fake_exchange.MARKET_END_MS
        bar_ms = fake_exchange.BAR_MS["1H"]
        # The old symbol's 1H history page after candle 560 fails three times.
        after = str(end - (2000 - 560) * bar_ms)
        routes = [{"path": HISTORY, "query": {"instId": old, "bar": "1H", "after": after},
                   "responses": [{"json": {"code": "50013", "msg": "Systems are busy",
                                           "data": []}}]}]
        with tempfile.TemporaryDirectory() as d, \
                FakeExchange({"routes": routes, "market": market}) as ex:
            rc, out, err = run_corvane(ARGS, ex, cwd=d, env_extra=deep(1500))
            self.assertEqual((rc, err), (0, b""))
            lines = [json.loads(l) for l in read(os.path.join(d, "sweep.jsonl")).splitlines()]
            got = [(r["path"], r["query"]) for r in ex.requests() if r["path"] != INSTRUMENTS]
            serial = outputs(d, out)
        # Concurrently: the same requests in another order, the same bytes.
        with tempfile.TemporaryDirectory() as d, \
                FakeExchange({"routes": routes, "market": market}) as ex:
            rc, out, err = run_corvane(ARGS, ex, cwd=d, env_extra=deep(1500, CORVANE_RATE="50"))
            self.assertEqual((rc, err), (0, b""))
            self.assertEqual(outputs(d, out), serial)
            concurrent = [(r["path"], r["query"]) for r in ex.requests() if r["path"] != INSTRUMENTS]
        key = lambda r: json.dumps(r, sort_keys=True)
        self.assertEqual(sorted(concurrent, key=key), sorted(got, key=key))

        def q(inst, bar, limit, after_k=None, listed=2000):
            query = {"instId": inst, "bar": bar}
            if after_k is not None:
                query["after"] = str(end - (listed - after_k) * fake_exchange.BAR_MS[bar])
            query["limit"] = str(limit)
            return query

        want = []
        for bar in BAR_CODES.values():
            # 350 candles: page 1, a short candles page, an empty history page.
            want += [(CANDLES, q(young, bar, 300)),
                     (CANDLES, q(young, bar, 300, 50, 350)),
                     (HISTORY, q(young, bar, 100, 0, 350))]
        for bar in BAR_CODES.values():
            want += [(CANDLES, q(old, bar, 300))]
            want += [(CANDLES, q(old, bar, 300, k)) for k in (1700, 1400, 1100, 800)]
            if bar == "1H":
                want += [(HISTORY, q(old, bar, 60, 560))] * 3
            else:
                want += [(HISTORY, q(old, bar, 60, 560))]
        self.assertEqual(got, want)
        by_series = {}
        for l in lines:
            by_series.setdefault((l["inst_id"], l["interval"]), []).append(l)
        self.assertEqual({l["candles"] for l in by_series[(young, "1m")]}, {350})
        self.assertEqual({l["candles"] for l in by_series[(old, "2h")]}, {1500})
        failed = by_series[(old, "1h")]
        self.assertEqual(len(failed), 1)
        self.assertEqual(failed[0]["error"], "okx code=50013 msg=Systems are busy")


class HostilePages(unittest.TestCase):
    """Pages that bring nothing older end a series instead of looping: the
    same page again and again, an empty candles page and a history page of
    rows newer than asked for; serial and concurrent give the same bytes
    and the same requests."""

    def test_pages_that_bring_nothing_older(self):
        market = dict(MARKET, symbols=1)
        (inst,) = symbols(market)
        m = fake_exchange.Market(market)
        rows = list(reversed(m.candle_rows(inst, "1m")))
        oldest_3m = list(reversed(m.candle_rows(inst, "3m")))[299][0]
        page = {"json": {"code": "0", "msg": "", "data": rows[:300]}}
        routes = [
            # Whatever is asked, the newest 300 1m rows: page 2 adds nothing.
            {"path": CANDLES, "query": {"instId": inst, "bar": "1m"}, "responses": [page]},
            # An empty 3m page of the candles endpoint after page 1, then a
            # history page of rows no older than page 1's.
            {"path": CANDLES, "query": {"instId": inst, "bar": "3m", "after": oldest_3m},
             "responses": [{"json": {"code": "0", "msg": "", "data": []}}]},
            {"path": HISTORY, "query": {"instId": inst, "bar": "3m"},
             "responses": [{"json": {"code": "0", "msg": "", "data": rows[:100]}}]},
        ]
        got = {}
        for mode, env in (("serial", deep(DEPTH)), ("concurrent", deep(DEPTH, CORVANE_RATE="40"))):
            with tempfile.TemporaryDirectory() as d, \
                    FakeExchange({"routes": routes, "market": market}) as ex:
                got[mode] = sweep_bytes(ex, d, "x", env_extra=env)
                reqs = [(r["path"], r["query"].get("bar"), r["query"].get("after"))
                        for r in ex.requests() if r["path"] != INSTRUMENTS]
            one_m = [r for r in reqs if r[1] == "1m"]
            three_m = [r for r in reqs if r[1] == "3m"]
            self.assertEqual(len(one_m), 2, mode)
            self.assertEqual(three_m, [(CANDLES, "3m", None), (CANDLES, "3m", oldest_3m),
                                       (HISTORY, "3m", oldest_3m)], mode)
        self.assertEqual(got["serial"], got["concurrent"])
        counts = dict(re.findall(rb'"interval":"(\w+)"[^\n]*?"candles":(\d+)', got["serial"][0]))
        self.assertEqual(counts[b"1m"], b"300")
        self.assertEqual(counts[b"3m"], b"300")
        self.assertEqual(counts[b"5m"], str(DEPTH).encode())


class RefusedValues(unittest.TestCase):
    def test_invalid_values_exit_2_before_any_request(self):
        values = ["abc", "79", "100001", "-5", "1e3", "0x100", "0300", " 300", "3000.0"]
        with FakeExchange({"market": MARKET}) as ex:
            for v in values:
                with self.subTest(value=v), tempfile.TemporaryDirectory() as d:
                    rc, out, err = run_corvane(ARGS, ex, cwd=d, env_extra={"CORVANE_CANDLES": v})
                    self.assertEqual(rc, 2)
                    self.assertEqual(out, b"")
                    self.assertEqual(
                        err, ("invalid CORVANE_CANDLES \"%s\": want the candles per series, "
                              "a whole number from 80 to 100000\n" % v).encode())
                    self.assertEqual(os.listdir(d), [])
            self.assertEqual(ex.requests(), [])


class ResumeAtDepth(unittest.TestCase):
    """A deep run killed mid-sweep resumes to the bytes of one never
    stopped; resuming at another depth is refused, nothing written."""

    def test_killed_run_resumes_to_the_same_bytes(self):
        market = dict(MARKET, latency_ms=40)
        with tempfile.TemporaryDirectory() as tmp, \
                FakeExchange({"market": market}) as ex:
            ref_dir = os.path.join(tmp, "ref")
            os.mkdir(ref_dir)
            reference = sweep_bytes(ex, ref_dir, "x", env_extra=deep(DEPTH))
            archive = os.path.join(tmp, "archive")
            run_dir = os.path.join(tmp, "run")
            os.mkdir(run_dir)
            env = corvane_env(ex, deep(DEPTH, CORVANE_ARCHIVE=archive))
            proc = subprocess.Popen([corvane_bin(), "-out", "results-x.jsonl", "-trades-out",
                                     "trades-x.jsonl"], cwd=run_dir, env=env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            series_dir = os.path.join(archive, "series")
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and proc.poll() is None:
                if os.path.isdir(series_dir) and len(os.listdir(series_dir)) >= 4:
                    break
                time.sleep(0.01)
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            self.assertFalse(os.path.exists(os.path.join(archive, "manifest.json")))

            # Another depth: refused, the archive and outputs as they were.
            def snapshot():
                files = {}
                for top in (archive, run_dir):
                    for root, _, names in os.walk(top):
                        for n in names:
                            files[os.path.join(root, n)] = read(os.path.join(root, n))
                return files
            before = snapshot()
            rc, out, err = run_corvane(["-out", "results-x.jsonl", "-trades-out",
                                        "trades-x.jsonl"], ex, cwd=run_dir,
                                       env_extra=deep(1500, CORVANE_ARCHIVE=archive))
            self.assertEqual(rc, 2)
            self.assertIn(b"CORVANE_CANDLES 1500 differs from its CORVANE_CANDLES 1600", err)
            self.assertEqual(snapshot(), before)

            rc, out, err = run_corvane(["-out", "results-x.jsonl", "-trades-out",
                                        "trades-x.jsonl"], ex, cwd=run_dir,
                                       env_extra=deep(DEPTH, CORVANE_ARCHIVE=archive))
            self.assertEqual(rc, 0, err)
            self.assertRegex(err, rb"^resuming the run of .* series archived\n$")
            resumed = (STAMP.sub(b"", read(os.path.join(run_dir, "results-x.jsonl"))),
                       STAMP.sub(b"", read(os.path.join(run_dir, "trades-x.jsonl"))),
                       STAMP.sub(b"", out).replace(b"results-x.jsonl", b""))
            self.assertEqual(resumed, reference)


class RefinedTimeStop(unittest.TestCase):
    """In a calm market every position of the refined strategy stays within
    its stop, its break-even arm and its first take-profit: at 3m each is
    closed by the time stop exactly 360 bars (18 hours) after its entry,
    which 1,440 candles leave room for and 300 never do."""

    def test_3m_time_stop_reached(self):
        market = {"seed": 3, "symbols": 1, "extra_instruments": False, "candles": 1440}
        (inst,) = symbols(market)
        bar_ms = fake_exchange.BAR_MS["3m"]
        start = fake_exchange.MARKET_END_MS - 1440 * bar_ms
        def close_at(i):
            # Every 80 bars a decline that slows down over 40 bars (the RSI
            # low, the MACD histogram turning up), then a climb back over
            # 40: the price never moves 0.1 % from 100.
            k = i % 80
            low = -sum(0.004 * (1 - j / 40) for j in range(40))
            if k < 40:
                return 100 - sum(0.004 * (1 - j / 40) for j in range(k + 1))
            return 100 + low * (1 - (k - 39) / 40)

        rows = []
        for i in range(1440):
            close = close_at(i)
            rows.append([str(start + i * bar_ms), "%.6f" % close, "%.6f" % (close + 0.01),
                         "%.6f" % (close - 0.01), "%.6f" % close, "1000"])
        market["rows"] = {inst: {"3m": rows}}
        for depth, reasons in ((1440, {"time_stop"}), (300, {"end_of_window"})):
            with self.subTest(depth=depth), tempfile.TemporaryDirectory() as d, \
                    FakeExchange({"market": market}) as ex:
                env = deep(depth) if depth != 300 else {}
                rc, out, err = run_corvane(ARGS, ex, cwd=d, env_extra=env)
                self.assertEqual((rc, err), (0, b""))
                trades = [json.loads(l) for l in read(os.path.join(d, "trades.jsonl")).splitlines()]
                refined = [t for t in trades if t["strategy"] == "strategy1_refined" and
                           t["interval"] == "3m"]
                self.assertTrue(refined)
                ended = [t for t in refined if t["exit_index"] != depth - 1]
                self.assertEqual({t["exit_reason"] for t in ended}, reasons - {"end_of_window"})
                if depth == 1440:
                    self.assertTrue(ended)
                    for t in ended:
                        self.assertEqual(t["exit_index"] - t["entry_index"], 360)
                        self.assertEqual(t["hold_bars"], 360)
                else:
                    self.assertEqual({t["exit_reason"] for t in refined}, {"end_of_window"})


if __name__ == "__main__":
    unittest.main()
