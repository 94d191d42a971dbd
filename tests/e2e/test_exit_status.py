"""Exit status 1 whenever output went missing: a reader that goes away, a full
standard output, records that hold a NaN or an infinity; and opening times at
the ends of the int64 range, which must not upset the backtester."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

from e2e.harness import FakeExchange, corvane_bin, corvane_env, run_corvane, testdata_dir

sys.path.insert(0, testdata_dir())
import fake_exchange  # noqa: E402

CANDLES = "/api/v5/market/candles"
# Three symbols give about 170 KB of result lines: more than a pipe holds.
MARKET = {"seed": 7, "symbols": 3, "extra_instruments": False, "candles": 300}
INTERVALS = ["1m", "3m", "5m", "15m", "30m", "1h", "2h"]
BAR_CODES = {"1m": "1m", "3m": "3m", "5m": "5m", "15m": "15m", "30m": "30m",
             "1h": "1H", "2h": "2H"}
LONGS = ("strategy1_baseline", "strategy1_refined")
SHORT = "strategy2_baseline"
INT64_MIN = -9223372036854775808
INT64_MAX = 9223372036854775807
RUN_TIMEOUT_S = 300


def encode_notice(path, count):
    return "encode %s: skipped %d unencodable record(s) (NaN or infinite value)\n" % (path, count)


def parse_lines(data):
    """JSON Lines without their run stamp (it differs between runs); every
    line must be complete."""
    assert data == b"" or data.endswith(b"\n"), "last line incomplete"
    return [dict(json.loads(line), run_at="") for line in data.splitlines()]


def read_lines(path):
    with open(path, "rb") as f:
        return parse_lines(f.read())


def combo(record):
    return (record["inst_id"], record["interval"], record["strategy"], record["threshold"])


def series_of(record):
    return (record["inst_id"], record["interval"])


def rows_newest_first(rows):
    return {"json": {"code": "0", "msg": "", "data": list(reversed(rows))}}


def candle_route(symbol, interval, rows):
    """A route that serves the given rows (oldest first) for one series."""
    return {"path": CANDLES, "query": {"instId": symbol, "bar": BAR_CODES[interval]},
            "responses": [rows_newest_first(rows)]}


class Baseline:
    """One run over the unchanged market, the reference for the others."""
    rows = None
    trades = None

    @classmethod
    def load(cls):
        if cls.rows is None:
            with tempfile.TemporaryDirectory(prefix="corvane-exit-") as tmp:
                with FakeExchange({"market": MARKET}) as ex:
                    rc, out, err = run_corvane(["-out", "r.jsonl", "-trades-out", "t.jsonl"], ex,
                                               cwd=tmp, timeout=RUN_TIMEOUT_S)
                assert (rc, err) == (0, b""), (rc, err)
                cls.summary = json.loads(out)
                cls.rows = read_lines(os.path.join(tmp, "r.jsonl"))
                cls.trades = read_lines(os.path.join(tmp, "t.jsonl"))
        return cls


class OutputThatGoesAwayTest(unittest.TestCase):
    """A reader that closes its pipe early and a standard output on a full
    device: the sweep completes its other output and ends with status 1."""

    @classmethod
    def setUpClass(cls):
        cls.base = Baseline.load()
        cls.exchange = FakeExchange({"market": MARKET}).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.exchange.__exit__(None, None, None)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="corvane-exit-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def start(self, args, stdout=subprocess.PIPE):
        """Starts args in its own process group, so that a run that hangs can
        be stopped with everything it started."""
        return subprocess.Popen(args, cwd=self.tmp, env=corvane_env(self.exchange),
                                stdin=subprocess.DEVNULL, stdout=stdout,
                                stderr=subprocess.PIPE, start_new_session=True)

    def finish(self, proc):
        """(status, stdout, stderr) of a process started by start; one that
        does not end in time is killed and fails the test."""
        try:
            out, err = proc.communicate(timeout=RUN_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            self.fail("corvane did not end")
        return proc.returncode, out, err

    def test_results_on_stdout_piped_into_head(self):
        # bash reports corvane's own status, the first of the pipeline.
        script = '"$0" -out /dev/stdout -trades-out t.jsonl | head -n1; exit "${PIPESTATUS[0]}"'
        rc, out, err = self.finish(self.start(["bash", "-c", script, corvane_bin()]))
        self.assertEqual(rc, 1, err)
        # The results writer and then the summary met the closed pipe.
        self.assertEqual(err, b"write /dev/stdout: broken pipe\n" * 2)
        self.assertEqual(parse_lines(out), self.base.rows[:1])
        self.assertEqual(read_lines(self.path("t.jsonl")), self.base.trades)

    def test_fifo_whose_reader_closes_early(self):
        os.mkfifo(self.path("r.fifo"))
        first = []

        def read_one_line():
            with open(self.path("r.fifo"), "rb") as f:
                first.append(f.readline())

        reader = threading.Thread(target=read_one_line, daemon=True)
        reader.start()
        rc, out, err = self.finish(
            self.start([corvane_bin(), "-out", "r.fifo", "-trades-out", "t.jsonl"]))
        reader.join(10)
        self.assertEqual(rc, 1, err)
        self.assertEqual(err, b"write r.fifo: broken pipe\n")
        self.assertEqual(parse_lines(first[0]), self.base.rows[:1])
        self.assertEqual(dict(json.loads(out), run_at="", output=""),
                         dict(self.base.summary, run_at="", output=""))
        self.assertEqual(read_lines(self.path("t.jsonl")), self.base.trades)

    def test_stdout_on_a_full_device(self):
        with open("/dev/full", "wb") as full:
            rc, _, err = self.finish(
                self.start([corvane_bin(), "-out", "r.jsonl", "-trades-out", "t.jsonl"], full))
        self.assertEqual(rc, 1, err)
        self.assertEqual(err, b"write /dev/stdout: no space left on device\n")
        self.assertEqual(read_lines(self.path("r.jsonl")), self.base.rows)
        self.assertEqual(read_lines(self.path("t.jsonl")), self.base.trades)

    def test_complete_run_is_quiet(self):
        rc, out, err = run_corvane(["-out", "r.jsonl", "-trades-out", "t.jsonl"], self.exchange,
                                   cwd=self.tmp, timeout=RUN_TIMEOUT_S)
        self.assertEqual((rc, err), (0, b""))
        self.assertTrue(out.startswith(b"{\n") and out.endswith(b"\n}\n"), out)


def split_shared_file(data):
    """The record lines of a file that several outputs share, and the
    indented summary after them when standard output is one of them. Every
    line must be complete and whole."""
    start = 0 if data.startswith(b"{\n") else data.find(b"\n{\n") + 1
    if start == 0 and not data.startswith(b"{\n"):
        start = len(data)
    return parse_lines(data[:start]), data[start:]


def interleaved(rows, trades):
    """Result lines with the trade lines of each combination right after its
    result line: the order in which the sweep writes them."""
    out = []
    for row in rows:
        out.append(row)
        out.extend(t for t in trades if combo(t) == combo(row))
    return out


class OutputsThatAreOneFileTest(unittest.TestCase):
    """Results, trades and standard output named so that two or three of them
    are one regular file: every line and the summary land whole, in the order
    written, and nothing is overwritten. Standard output's file is the
    shell's: what the shell wrote there before the run stays, and a file
    opened for appending is appended to."""

    # (shell command, file that gets records, what the shell put there
    # before, its lines, summary there, other files and their lines)
    CASES = [
        ('"$0" -out /dev/stdout -trades-out t.jsonl > all.jsonl',
         "all.jsonl", b"", "rows", True, {"t.jsonl": "trades"}),
        ('"$0" -out x.jsonl -trades-out x.jsonl > s.json',
         "x.jsonl", b"", "both", False, {}),
        ('echo old > x.jsonl && "$0" -out x.jsonl -trades-out ./x.jsonl > s.json',
         "x.jsonl", b"", "both", False, {}),
        ('"$0" -out all.jsonl -trades-out /dev/stdout > all.jsonl',
         "all.jsonl", b"", "both", True, {}),
        # Another name for the file, and standard output opened for appending.
        ('mkdir d && echo old > all.jsonl && "$0" -out /dev/stdout -trades-out d/../all.jsonl >> all.jsonl',
         "all.jsonl", b"old\n", "both", True, {}),
        ("printf 'old line\\n' > app.txt && \"$0\" -out /dev/stdout >> app.txt",
         "app.txt", b"old line\n", "rows", True, {}),
        ('printf \'old line\\n\' > app.txt && "$0" -out app.txt -trades-out t.jsonl >> app.txt',
         "app.txt", b"old line\n", "rows", True, {"t.jsonl": "trades"}),
        ("{ echo '# header'; \"$0\" -out /dev/stdout; } > all.txt",
         "all.txt", b"# header\n", "rows", True, {}),
    ]

    @classmethod
    def setUpClass(cls):
        cls.base = Baseline.load()

    def test_lines_and_summary_land_whole_in_order(self):
        want = {"rows": self.base.rows, "trades": self.base.trades,
                "both": interleaved(self.base.rows, self.base.trades)}
        with FakeExchange({"market": MARKET}) as ex:
            for script, shared, before, lines, has_summary, others in self.CASES:
                with self.subTest(script), tempfile.TemporaryDirectory(prefix="corvane-one-") as tmp:
                    proc = subprocess.run(["bash", "-c", script, corvane_bin()], cwd=tmp,
                                          env=corvane_env(ex), capture_output=True,
                                          timeout=RUN_TIMEOUT_S)
                    self.assertEqual((proc.returncode, proc.stderr), (0, b""))
                    with open(os.path.join(tmp, shared), "rb") as f:
                        data = f.read()
                    self.assertEqual(data[:len(before)], before)
                    records, summary = split_shared_file(data[len(before):])
                    self.assertEqual(len(records), len(want[lines]))
                    self.assertEqual(records, want[lines])
                    if has_summary:
                        self.assertEqual(dict(json.loads(summary), run_at="", output=""),
                                         dict(self.base.summary, run_at="", output=""))
                    else:
                        self.assertEqual(summary, b"")
                    for name, which in others.items():
                        self.assertEqual(read_lines(os.path.join(tmp, name)), want[which], name)


def spans(trade, bar):
    """Whether the position of a trade was open on a bar after its entry bar,
    at or before its exit bar."""
    return trade["entry_index"] < bar <= trade["exit_index"]


class UnencodableRecordsTest(unittest.TestCase):
    """Series doctored from the baseline's candles so that records come out
    with an infinite number. Which records are hit follows from the rules:

    - a Low of 0 under an open short: its best return is infinite, every
      take-profit level fills and the trade closes on that bar with an
      infinite "mfe_roi_pct"; the result line stays finite;
    - an infinite close: the EMAs turn infinite, the MACD line NaN, so no bar
      from there on is walked, and nothing infinite is written;
    - a close of 1e308 on the last bar: a long still open closes there with
      an infinite return, which makes its trade, its result line and the
      summary's total infinite; every trade closing there has an infinite
      exit price (rounding to 8 decimals overflows).
    """

    @classmethod
    def setUpClass(cls):
        cls.base = Baseline.load()
        cls.market = fake_exchange.Market(MARKET)
        cls.tmp = tempfile.mkdtemp(prefix="corvane-exit-")
        symbols = sorted({r["inst_id"] for r in cls.base.rows})
        cls.zero_low = cls.pick_zero_low(symbols[0])
        cls.inf_close = (symbols[1], "15m", 150)
        cls.huge_close = cls.pick_huge_close(symbols)

        symbol, interval, bar = cls.zero_low
        rows = cls.candle_rows(symbol, interval)
        rows[bar][3] = "0"
        routes = [candle_route(symbol, interval, rows)]
        symbol, interval, bar = cls.inf_close
        rows = cls.candle_rows(symbol, interval)
        rows[bar][4] = "inf"
        routes.append(candle_route(symbol, interval, rows))
        cls.first = cls.run_with(routes, "first")

        symbol, interval, bar = cls.huge_close
        rows = cls.candle_rows(symbol, interval)[:bar + 1]
        rows[bar][4] = "1e308"
        cls.second = cls.run_with([candle_route(symbol, interval, rows)], "second")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)

    @classmethod
    def candle_rows(cls, symbol, interval):
        return cls.market.candle_rows(symbol, BAR_CODES[interval])

    @classmethod
    def trades_of(cls, symbol, interval):
        return [t for t in cls.base.trades if series_of(t) == (symbol, interval)]

    @classmethod
    def pick_zero_low(cls, symbol):
        """The bar after the first short entry of the symbol."""
        for interval in INTERVALS:
            shorts = [t for t in cls.trades_of(symbol, interval) if t["strategy"] == SHORT]
            if shorts:
                return symbol, interval, shorts[0]["entry_index"] + 1
        raise AssertionError("the market has no short trade on " + symbol)

    @classmethod
    def pick_huge_close(cls, symbols):
        """A last bar for a shortened series: inside a long trade entered below
        100 (so that 1e308 over the entry, times 500, overflows), and no trade
        of the series ends on it."""
        for symbol in symbols:
            for interval in INTERVALS:
                trades = cls.trades_of(symbol, interval)
                for t in trades:
                    if t["strategy"] not in LONGS or t["entry_price"] >= 100:
                        continue
                    for bar in range(max(t["entry_index"] + 1, 79), t["exit_index"]):
                        if all(u["exit_index"] != bar for u in trades):
                            return symbol, interval, bar
        raise AssertionError("the market has no long trade to cut")

    @classmethod
    def run_with(cls, routes, name):
        os.mkdir(os.path.join(cls.tmp, name))
        cwd = os.path.join(cls.tmp, name)
        with FakeExchange({"market": MARKET, "routes": routes}) as ex:
            rc, out, err = run_corvane(["-out", "r.jsonl", "-trades-out", "t.jsonl"], ex,
                                       cwd=cwd, timeout=RUN_TIMEOUT_S)
        return {"rc": rc, "out": out, "err": err.decode(),
                "rows": read_lines(os.path.join(cwd, "r.jsonl")),
                "trades": read_lines(os.path.join(cwd, "t.jsonl"))}

    def base_without(self, *series):
        return ([r for r in self.base.rows if series_of(r) not in series],
                [t for t in self.base.trades if series_of(t) not in series])

    def test_zero_low_and_infinite_close(self):
        run = self.first
        symbol, interval, bar = self.zero_low
        hit = [t for t in self.trades_of(symbol, interval)
               if t["strategy"] == SHORT and spans(t, bar)]
        self.assertGreater(len(hit), 0)
        self.assertEqual(run["rc"], 1, run["err"])
        self.assertEqual(run["err"], encode_notice("t.jsonl", len(hit)))

        # Every other series is as in the baseline.
        doctored = ((symbol, interval), self.inf_close[:2])
        rows, trades = self.base_without(*doctored)
        self.assertEqual([r for r in run["rows"] if series_of(r) not in doctored], rows)
        self.assertEqual([t for t in run["trades"] if series_of(t) not in doctored], trades)

        # The zero low: every result line is there and counts its trades; the
        # shorts open on that bar have lost their line, and only they.
        rows = [r for r in run["rows"] if series_of(r) == (symbol, interval)]
        self.assertEqual(len(rows), 24)
        written = {}
        for t in run["trades"]:
            written.setdefault(combo(t), []).append(t)
        hit_combos = {combo(t) for t in hit}
        for r in rows:
            lines = written.get(combo(r), [])
            missing = 1 if combo(r) in hit_combos else 0
            self.assertEqual(len(lines), r["metrics"]["trades"] - missing, combo(r))
        for c in hit_combos:
            kept = [t for t in self.trades_of(symbol, interval)
                    if combo(t) == c and t["exit_index"] < bar]
            self.assertEqual(written.get(c, [])[:len(kept)], kept, c)
            self.assertTrue(all(t["entry_index"] > bar for t in written.get(c, [])[len(kept):]))

        # The infinite close: only the trades that ended before it remain.
        symbol, interval, bar = self.inf_close
        for r in [r for r in run["rows"] if series_of(r) == (symbol, interval)]:
            kept = [t for t in self.trades_of(symbol, interval)
                    if combo(t) == combo(r) and t["exit_index"] < bar]
            self.assertEqual(written.get(combo(r), []), kept, combo(r))
            self.assertEqual(r["metrics"]["trades"], len(kept), combo(r))

        # The summary counts what the result lines count, skipped trades too.
        summary = json.loads(run["out"])
        for key in ("combos", "trades", "wins", "losses"):
            want = len(run["rows"]) if key == "combos" else sum(
                r["metrics"][key] for r in run["rows"])
            self.assertEqual(summary[key], want, key)

    def test_infinite_total_return(self):
        run = self.second
        symbol, interval, bar = self.huge_close
        open_at_end = [t for t in self.trades_of(symbol, interval) if spans(t, bar)]
        long_combos = {combo(t) for t in open_at_end if t["strategy"] in LONGS}
        self.assertGreater(len(long_combos), 0)
        self.assertEqual(run["rc"], 1, run["err"])
        self.assertEqual(run["err"],
                         encode_notice("r.jsonl", len(long_combos)) +
                         encode_notice("t.jsonl", len(open_at_end)) +
                         "encode summary: NaN or infinite value\n")
        self.assertEqual(run["out"], b"\n")

        rows, trades = self.base_without((symbol, interval))
        self.assertEqual([r for r in run["rows"] if series_of(r) != (symbol, interval)], rows)
        self.assertEqual([t for t in run["trades"] if series_of(t) != (symbol, interval)], trades)
        # Of the shortened series: every result line but the infinite ones,
        # every trade that ended before its last bar.
        got = [r for r in run["rows"] if series_of(r) == (symbol, interval)]
        self.assertEqual([combo(r) for r in got],
                         [combo(r) for r in self.base.rows
                          if series_of(r) == (symbol, interval) and combo(r) not in long_combos])
        self.assertTrue(all(r["candles"] == bar + 1 for r in got))
        self.assertEqual([t for t in run["trades"] if series_of(t) == (symbol, interval)],
                         [t for t in self.trades_of(symbol, interval) if t["exit_index"] < bar])


class ExtremeOpeningTimesTest(unittest.TestCase):
    """A series whose first candle opens at the lowest int64 and whose last
    opens at the highest: the spacing of the first two wraps around to a
    negative value, so the label is empty and the refined long declines;
    nothing else changes but the times of the trades on those candles."""

    def test_series_spanning_the_int64_range(self):
        base = Baseline.load()
        refined = [series_of(t) for t in base.trades if t["strategy"] == "strategy1_refined"]
        self.assertTrue(refined, "the refined long never trades in the market")
        symbol, interval = refined[0]
        rows = fake_exchange.Market(MARKET).candle_rows(symbol, BAR_CODES[interval])
        rows[0][0] = str(INT64_MIN)
        rows[-1][0] = str(INT64_MAX)
        with tempfile.TemporaryDirectory(prefix="corvane-exit-") as tmp:
            with FakeExchange({"market": MARKET,
                               "routes": [candle_route(symbol, interval, rows)]}) as ex:
                rc, out, err = run_corvane(["-out", "r.jsonl", "-trades-out", "t.jsonl"], ex,
                                           cwd=tmp, timeout=RUN_TIMEOUT_S)
            got_rows = read_lines(os.path.join(tmp, "r.jsonl"))
            got_trades = read_lines(os.path.join(tmp, "t.jsonl"))
        self.assertEqual((rc, err), (0, b""))

        zero = {"trades": 0, "wins": 0, "losses": 0, "win_rate": 0, "realized_roi_pct": 0,
                "max_drawdown_pct": 0}
        want_rows = []
        for r in base.rows:
            if series_of(r) == (symbol, interval) and r["strategy"] == "strategy1_refined":
                r = dict(r, metrics=zero)
            want_rows.append(r)
        self.assertEqual(got_rows, want_rows)

        want_trades = []
        for t in base.trades:
            if series_of(t) == (symbol, interval):
                if t["strategy"] == "strategy1_refined":
                    continue
                if t["exit_index"] == len(rows) - 1:
                    t = dict(t, exit_time=INT64_MAX)
            want_trades.append(t)
        self.assertEqual(got_trades, want_trades)
        self.assertEqual(json.loads(out)["trades"], len(want_trades))


if __name__ == "__main__":
    unittest.main()
