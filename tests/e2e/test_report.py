"""Whole runs of corvane-report on the output of real corvane runs against
the fake exchange: the totals against corvane's own summary, merging shard
files, malformed lines, escaping, self-containment, the command line, extreme
trade ROIs, failed page writes, and (when Chromium is installed) the page as a
browser renders it."""

from fractions import Fraction
import html
import json
import math
import os
import re
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import unittest

from e2e.harness import FakeExchange, corvane_bin, run_corvane, testdata_dir

sys.path.insert(0, testdata_dir())
import fake_exchange  # noqa: E402  (the market generator, to know its symbols)

MARKET = {"seed": 7, "symbols": 4}
CANDLES = "/api/v5/market/candles"
HOSTILE_MSG = "<b>gone</b> & \"quoted\" 'x'"
CHROMIUM = "/usr/bin/chromium"
# Where a developer can ask for a copy of the screenshot to look at.
SCREENSHOT_COPY = os.environ.get("CORVANE_REPORT_SCREENSHOT")


def report_bin():
    path = os.path.join(os.path.dirname(corvane_bin()), "corvane-report")
    if not os.access(path, os.X_OK):
        raise unittest.SkipTest("corvane-report is not built next to corvane")
    return path


def run_report(args, cwd):
    proc = subprocess.run([report_bin()] + list(args), cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


def card(page, key):
    """The machine-readable value of a summary card."""
    m = re.search(r'data-key="%s"><span class="k">[^<]*</span><span class="v[^"]*" '
                  r'data-value="([^"]*)"' % re.escape(key), page)
    if m is None:
        raise AssertionError("no card %r in the page" % key)
    return html.unescape(m.group(1))


def totals(page):
    """The summary figures that corvane also prints, as numbers."""
    keys = ("symbols", "combos", "failed", "trades", "wins", "losses")
    values = {k: int(card(page, k)) for k in keys}
    values["realized_roi_pct"] = float(card(page, "realized_roi_pct"))
    return values


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def png_size(path):
    """Width and height from a PNG's IHDR chunk."""
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise AssertionError("%s is not a PNG" % path)
    return struct.unpack(">II", head[16:24])


class ReportTest(unittest.TestCase):
    """One unsharded run (with trades) and the same market in two shards; one
    series fails with an error text full of HTML."""

    @classmethod
    def setUpClass(cls):
        report_bin()
        cls.tmp = tempfile.mkdtemp(prefix="corvane-report-e2e-")
        market = fake_exchange.Market(MARKET)
        symbols = sorted(i["instId"] for i in market.instruments
                         if i["state"] == "live" and i["settleCcy"] == "USDT"
                         and i["instId"].endswith("-USDT-SWAP"))
        cls.failed_symbol = symbols[1]
        script = {
            "market": MARKET,
            "routes": [{"path": CANDLES, "query": {"instId": cls.failed_symbol, "bar": "1H"},
                        "responses": [{"json": {"code": "51001", "msg": HOSTILE_MSG,
                                                "data": []}}]}],
        }
        cls.summaries = {}
        runs = {
            "all": ["-out", "sweep.jsonl", "-trades-out", "trades.jsonl"],
            "shard0": ["-shard", "0", "-shards", "2", "-out", "shard0.jsonl"],
            "shard1": ["-shard", "1", "-shards", "2", "-out", "shard1.jsonl"],
        }
        for name, args in runs.items():
            with FakeExchange(script) as ex:
                rc, out, err = run_corvane(args, ex, cwd=cls.tmp)
            if rc != 0:
                raise AssertionError("corvane %s failed: %s" % (name, err.decode()))
            cls.summaries[name] = json.loads(out)

        cls.page_path = os.path.join(cls.tmp, "report.html")
        cls.rc, cls.out, cls.err = run_report(
            ["-trades", "trades.jsonl", "-o", cls.page_path, "-title", "e2e <sweep>",
             "sweep.jsonl"], cls.tmp)
        cls.page = read_text(cls.page_path) if cls.rc == 0 else ""

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)

    def test_exit_status_and_quiet_output(self):
        self.assertEqual(self.rc, 0, self.err)
        self.assertEqual(self.out, "")
        self.assertEqual(self.err, "")

    def test_totals_equal_corvane_summary(self):
        s = self.summaries["all"]
        self.assertEqual(s["failed"], 1)
        self.assertGreater(s["trades"], 0, "the synthetic market should trade")
        want = {k: s[k] for k in ("symbols", "combos", "failed", "trades", "wins", "losses",
                                  "realized_roi_pct")}
        self.assertEqual(totals(self.page), want)
        self.assertEqual(card(self.page, "malformed"), "0")
        self.assertEqual(card(self.page, "run_stamps"), "1")
        self.assertEqual(card(self.page, "trade_lines"), str(s["trades"]))

    def test_shard_files_merge_to_the_unsharded_totals(self):
        shards = [self.summaries["shard0"], self.summaries["shard1"]]
        self.assertGreater(min(s["symbols"] for s in shards), 0, "both shards should have symbols")
        out = os.path.join(self.tmp, "merged.html")
        rc, _, err = run_report(["-o", out, "shard1.jsonl", "shard0.jsonl"], self.tmp)
        self.assertEqual(rc, 0, err)
        merged = read_text(out)
        self.assertEqual(totals(merged), totals(self.page))
        self.assertEqual(card(merged, "run_stamps"), "2")
        self.assertEqual(card(merged, "files"), "2")
        self.assertIn("No trades file was given", merged)

    def test_the_order_of_the_files_changes_nothing(self):
        # The shards of one sweep given either way round: the same page and
        # the same JSON, byte for byte (the interval's draws included).
        outputs = []
        for i, order in enumerate((["shard0.jsonl", "shard1.jsonl"],
                                   ["shard1.jsonl", "shard0.jsonl"])):
            page = os.path.join(self.tmp, "order%d.html" % i)
            figures = os.path.join(self.tmp, "order%d.json" % i)
            rc, _, err = run_report(["-o", page, "-json", figures] + order, self.tmp)
            self.assertEqual(rc, 0, err)
            outputs.append((read_text(page), read_text(figures)))
        self.assertIn("interval_90", outputs[0][1])
        self.assertEqual(outputs[0], outputs[1])

    def test_ranking_follows_the_files(self):
        """The ranking's rows, names and mean trade ROI against the results
        and trades files read here: thresholds with the same lines and the same
        trades on every symbol are one row, rows are ordered by mean trade ROI
        (those with too few trades or symbols last), the headline's drawdown is
        that of each symbol's running sum of trades from 0, and every ROI
        figure says it is gross."""
        file_trades = {}  # (strategy, interval, threshold) -> inst_id -> trades, file order
        with open(os.path.join(self.tmp, "trades.jsonl"), encoding="utf-8") as f:
            for line in f:
                t = json.loads(line)
                file_trades.setdefault((t["strategy"], t["interval"], t["threshold"]), {}).setdefault(
                    t["inst_id"], []).append((t["side"], t["exit_reason"], t["entry_time"],
                                              t["exit_time"], t["realized_roi_pct"]))
        combos = {}
        with open(os.path.join(self.tmp, "sweep.jsonl"), encoding="utf-8") as f:
            for line in f:
                rec = json.loads(line)
                if "error" in rec:
                    continue
                m = rec["metrics"]
                key = (rec["strategy"], rec["interval"], rec["threshold"])
                combos.setdefault(key, {})[rec["inst_id"]] = (
                    m["trades"], m["wins"], m["losses"], m["realized_roi_pct"],
                    m["max_drawdown_pct"],
                    tuple(sorted(file_trades.get(key, {}).get(rec["inst_id"], []))))
        strategies = ["strategy1_baseline", "strategy1_refined", "strategy2_baseline"]
        intervals = ["1m", "3m", "5m", "15m", "30m", "1h", "2h"]
        rows = []  # [key, thresholds, lines]
        for key in sorted(combos, key=lambda k: (strategies.index(k[0]), intervals.index(k[1]),
                                                 k[2])):
            same = [r for r in rows if r[0][:2] == key[:2] and r[2] == combos[key]]
            if same:
                same[0][1].append(key[2])
            else:
                rows.append([key, [key[2]], combos[key]])
        expected = []
        for key, thresholds, lines in rows:
            trades = sum(v[0] for v in lines.values())
            if trades == 0:
                continue
            with_trades = sum(1 for v in lines.values() if v[0] > 0)
            mean = math.fsum(v[3] for v in lines.values()) / trades
            too_few = trades < 30 or with_trades < 5
            name = "%s %s %s" % (key[0], key[1], " = ".join("%g" % t for t in thresholds))
            # Ranked by the exact mean (ROI in hundredths): equal means tie,
            # and ties go in grid order.
            exact = Fraction(sum(round(v[3] * 100) for v in lines.values()), trades)
            expected.append((too_few, -exact, rows.index([key, thresholds, lines]), name, mean))
        expected.sort()
        # The headline's drawdown: per symbol, the deepest fall of the
        # running sum of its trades from 0 (the start a peak).
        best = next(r for r in rows if "%s %s %s" % (r[0][0], r[0][1], " = ".join(
            "%g" % t for t in r[1])) == expected[0][3])
        drawdowns = []
        for inst, v in best[2].items():
            if v[0] == 0:
                continue
            total = peak = dd = 0
            for t in file_trades[best[0]][inst]:
                total += t[4]
                peak = max(peak, total)
                dd = max(dd, peak - total)
            drawdowns.append(dd)
        first_row = re.search(r'<tr data-combo="[^"]*">(.*?)</tr>', self.page).group(1)
        cells = re.findall(r'<td[^>]*>(.*?)</td>', first_row)
        self.assertEqual(cells[12:14], ["%.2f" % (sum(drawdowns) / len(drawdowns)),
                                        "%.2f" % max(drawdowns)])
        shown = re.findall(r'<tr data-combo="[^"]*"><td class="n">\d+</td><td class="combo">'
                           r'(?:<a href="#[^"]*">)?([^<]*)(?:</a>)?.*?</td><td>[^<]*</td>'
                           r'<td class="n">[^<]*</td><td class="n">[^<]*</td>'
                           r'<td class="n[^"]*">([^<]*)</td>', self.page)
        self.assertEqual([html.unescape(n).strip() for n, _ in shown], [e[3] for e in expected])
        for (_, shown_mean), e in zip(shown, expected):
            self.assertLessEqual(abs(float(shown_mean) - e[4]), 0.005 + 1e-9, e[3])
        self.assertIn("of %d compared" % len(expected), self.page)
        self.assertIn("gross: before fees, funding and slippage", self.page)
        self.assertIn("Sum over every combination and symbol, not a return", self.page)

    def test_fee_is_taken_from_every_trade(self):
        out = os.path.join(self.tmp, "net.html")
        rc, _, err = run_report(["-fee-pct", "0.05", "-trades", "trades.jsonl", "-o", out,
                                 "sweep.jsonl"], self.tmp)
        self.assertEqual(rc, 0, err)
        net = read_text(out)
        s = self.summaries["all"]
        # 0.05 % per side at leverage 5: 0.5 ROI points a round trip.
        self.assertAlmostEqual(float(card(net, "realized_roi_pct")),
                               round(s["realized_roi_pct"] - 0.5 * s["trades"], 2), places=6)
        with open(os.path.join(self.tmp, "trades.jsonl"), encoding="utf-8") as f:
            trade_rois = [json.loads(line)["realized_roi_pct"] for line in f]
        self.assertAlmostEqual(float(card(net, "trade_roi_pct")),
                               round(math.fsum(r - 0.5 for r in trade_rois), 2), places=6)
        self.assertIn("net of 0.05 % per side (0.5 ROI points per trade); funding not included",
                      net)
        self.assertNotIn("gross: before fees", net)

    def test_self_contained(self):
        self.assertIsNone(re.search(r'(?i)\b(src|href)\s*=\s*["\']?\s*(https?:)?//', self.page))
        self.assertNotIn("http://", self.page)
        self.assertNotIn("https://", self.page)
        self.assertIsNone(re.search(r"(?i)<script", self.page))
        self.assertIsNone(re.search(r"(?i)<link\b", self.page))
        self.assertIn('<svg class="heatmap" data-metric="roi"', self.page)
        self.assertIn('<svg class="heatmap" data-metric="win_rate"', self.page)
        self.assertIn('<svg class="histogram"', self.page)
        self.assertIn('<svg class="bars"', self.page)

    def test_error_text_and_title_are_escaped(self):
        self.assertIn(html.escape(HOSTILE_MSG, quote=True).replace("&#x27;", "&#39;"), self.page)
        self.assertNotIn("<b>gone", self.page)
        self.assertIn("<title>e2e &lt;sweep&gt;</title>", self.page)
        self.assertIn(self.failed_symbol, self.page)

    def test_malformed_lines_are_counted(self):
        with open(os.path.join(self.tmp, "sweep.jsonl"), "rb") as f:
            lines = f.read().splitlines(keepends=True)
        bad = os.path.join(self.tmp, "sweep-bad.jsonl")
        with open(bad, "wb") as f:
            f.writelines(lines)
            f.write(b"garbage\n")
            f.write(b"\n")
            f.write(b"[1, 2, 3]\n")
            f.write(lines[0][:len(lines[0]) // 2])  # cut short, no line feed
        out = os.path.join(self.tmp, "bad.html")
        rc, _, err = run_report(["-o", out, "-trades", "trades.jsonl", bad], self.tmp)
        # The page is written, and the skipped lines are said: exit 1.
        self.assertEqual(rc, 1, err)
        self.assertEqual(err, "corvane-report: %s: 4 of %d lines malformed and skipped (first at "
                              "line %d: invalid JSON at byte 1)\n" % (bad, len(lines) + 4,
                                                                       len(lines) + 1))
        page = read_text(out)
        self.assertIn('id="problems"', page)
        self.assertEqual(card(page, "malformed"), "4")
        self.assertEqual(card(page, "lines"), str(len(lines) + 4))
        self.assertEqual(totals(page), totals(self.page))
        for offset, reason in ((1, "invalid JSON"), (2, "empty line"), (3, "not a JSON object"),
                               (4, "invalid JSON")):
            where = "%s:%d</code></td><td>%s" % (html.escape(bad), len(lines) + offset, reason)
            self.assertIn(where, page)

    def test_every_record_counts_once(self):
        """The same file twice is refused by identity; a stale shard of another
        run, or records repeated, are said and counted once."""
        os.makedirs(os.path.join(self.tmp, "sub"), exist_ok=True)
        link = os.path.join(self.tmp, "sub", "again.jsonl")
        if not os.path.exists(link):
            os.link(os.path.join(self.tmp, "sweep.jsonl"), link)
        # Files given directly are taken in byte order of their names.
        for args, named in ((["sweep.jsonl", "./sweep.jsonl"], ("./sweep.jsonl", "sweep.jsonl")),
                            (["sweep.jsonl", "sub/again.jsonl"], ("sub/again.jsonl", "sweep.jsonl")),
                            (["-trades", "sweep.jsonl", "sweep.jsonl"], ("sweep.jsonl",) * 2)):
            with self.subTest(args=args):
                rc, _, err = run_report(["-o", "never.html"] + args, self.tmp)
                self.assertEqual(rc, 2)
                self.assertEqual(err, "corvane-report: %s and %s are the same file\n" % named)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "never.html")))

        # The unsharded run's file beside the shards of another run: every
        # record repeats a series under another stamp (counted in records,
        # not series).
        out = os.path.join(self.tmp, "mixed.html")
        rc, _, err = run_report(["-o", out, "shard0.jsonl", "shard1.jsonl", "sweep.jsonl"],
                                self.tmp)
        self.assertEqual(rc, 1, err)
        records = self.summaries["all"]["combos"] + self.summaries["all"]["failed"]
        self.assertIn("the files mix runs: %d records repeat series under another run stamp"
                      % records, err)
        self.assertIn("the files mix runs", read_text(out))

        # A file and its own lines again in another: counted once.
        doubled = os.path.join(self.tmp, "doubled.jsonl")
        with open(os.path.join(self.tmp, "sweep.jsonl"), "rb") as f:
            body = f.read()
        with open(doubled, "wb") as f:
            f.write(body + body)
        rc, _, err = run_report(["-o", out, "sweep.jsonl", doubled], self.tmp)
        self.assertEqual(rc, 1)
        self.assertIn("%d records are repeated exactly and counted once" % (2 * records), err)
        self.assertEqual(totals(read_text(out)), totals(self.page))

    def test_files_without_records_give_exit_1(self):
        # An empty trades file is what a run without trades writes: not a fault.
        rc, _, err = run_report(["-o", os.path.join(self.tmp, "quiet.html"), "-trades",
                                 "/dev/null", "sweep.jsonl"], self.tmp)
        self.assertEqual((rc, err), (0, ""))
        empty = os.path.join(self.tmp, "empty.jsonl")
        open(empty, "w").close()
        out = os.path.join(self.tmp, "norecord.html")
        no_page = "corvane-report: no page written: no input held a single record\n"
        cases = [  # arguments, message, whether a page is written
            (["trades.jsonl"], "trades.jsonl: no result record in %d lines (%d malformed; first "
                               "at line 1: a trade line (trades files go after -trades))", False),
            (["/dev/null"], "/dev/null: no result record in 0 lines", False),
            ([empty, "sweep.jsonl"], empty + ": no result record in 0 lines", True),
            (["-trades", "sweep.jsonl", "shard0.jsonl"],
             "sweep.jsonl: no trade record in %d lines (%d malformed; first at line 1: missing "
             "or invalid side)", True),
        ]
        for args, message, written in cases:
            n = (self.summaries["all"]["trades"] if args[0] == "trades.jsonl" else
                 self.summaries["all"]["combos"] + self.summaries["all"]["failed"])
            with self.subTest(args=args):
                with open(out, "w") as f:
                    f.write("the older page")
                rc, _, err = run_report(["-o", out] + args, self.tmp)
                self.assertEqual(rc, 1, err)
                self.assertEqual(err, "corvane-report: " + message.replace("%d", str(n)) + "\n"
                                 + ("" if written else no_page))
                if written:
                    self.assertTrue(read_text(out).rstrip().endswith("</html>"))
                else:
                    self.assertEqual(read_text(out), "the older page")
        rc, _, err = run_report(["-o", "/dev/full", "sweep.jsonl"], self.tmp)
        self.assertEqual((rc, err), (2, "corvane-report: write /dev/full: No space left on "
                                        "device\n"))

    def test_page_stays_small_on_hostile_input(self):
        """Each line with its own strategy, interval and threshold, and names
        of a megabyte: the page draws the grid and a few others."""
        path = os.path.join(self.tmp, "hostile.jsonl")
        with open(path, "w") as f:
            for i in range(120):
                line = json.loads(result_line("S%d-USDT-SWAP" % i, 1.5, 1))
                line.update(strategy="s%d" % i, interval="i%d" % i, threshold=1 + i)
                f.write(json.dumps(line) + "\n")
            big = json.loads(result_line("B" * 400000, 1, 1))  # the line stays below 1 MiB
            big["strategy"] = "x" * 400000
            f.write(json.dumps(big) + "\n")
        out = os.path.join(self.tmp, "hostile.html")
        rc, _, err = run_report(["-o", out, path], self.tmp)
        self.assertEqual(rc, 0, err)
        self.assertLess(os.path.getsize(out), 512 * 1024)
        page = read_text(out)
        off = re.search(r"([0-9]+) combinations have a strategy, interval or threshold outside "
                        r"the heatmaps", page)
        self.assertGreater(int(off.group(1)), 110)
        self.assertEqual(page.count('<svg class="heatmap"'), 6)  # 3 strategies, 2 metrics
        self.assertNotIn("x" * 200, page)

    def test_inputs_from_pipes_give_the_page_of_the_files(self):
        # Each file is read once: a pipe is read as it comes, with no copy
        # left in TMPDIR.
        tmpdir = os.path.join(self.tmp, "spool")
        os.makedirs(tmpdir, exist_ok=True)
        out = os.path.join(self.tmp, "piped.html")
        cmd = ('exec "$0" -o "$1" -trades <(cat trades.jsonl) <(cat sweep.jsonl)')
        proc = subprocess.run(["bash", "-c", cmd, report_bin(), out], cwd=self.tmp,
                              env=dict(os.environ, TMPDIR=tmpdir), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())
        piped = read_text(out)
        names = re.findall(r"<td><code>(/dev/fd/\d+|/proc/self/fd/\d+)</code></td><td>(results|trades)",
                           piped)
        self.assertEqual(sorted(kind for _, kind in names), ["results", "trades"])
        for name, kind in names:
            piped = piped.replace(name, "trades.jsonl" if kind == "trades" else "sweep.jsonl")
        rc, _, err = run_report(["-trades", "trades.jsonl", "-o", "files.html", "sweep.jsonl"],
                                self.tmp)
        self.assertEqual(rc, 0, err)
        self.assertIn('class="equity"', piped)
        self.assertEqual(piped, read_text(os.path.join(self.tmp, "files.html")))
        self.assertEqual(os.listdir(tmpdir), [])

    def test_command_line_errors(self):
        os.makedirs(os.path.join(self.tmp, "no-run"), exist_ok=True)
        rc, out, err = run_report(["-h"], self.tmp)
        self.assertEqual(rc, 0)
        self.assertIn("usage: corvane-report", out)
        cases = [
            ([], "no results file given"),
            (["-bogus", "sweep.jsonl"], "flag provided but not defined: -bogus"),
            (["sweep.jsonl", "-o"], "flag needs an argument: -o"),
            (["-o", "never.html", "missing.jsonl"], "open missing.jsonl"),
            (["-o", "never.html", "-trades", "missing-trades.jsonl", "sweep.jsonl"],
             "open missing-trades.jsonl"),
            (["-o", "never.html", "no-run"],
             "no results-*.jsonl or sweep.jsonl file in the directory"),
            (["-o", "never.html", "-fee-pct", "-0.1", "sweep.jsonl"],
             "flag -fee-pct needs a number from 0 to 5"),
            (["-o", "never.html", "-fee-pct=nan", "sweep.jsonl"],
             "flag -fee-pct needs a number from 0 to 5"),
            (["-o", "never.html", "-fee-pct=5.5", "sweep.jsonl"],
             "flag -fee-pct needs a number from 0 to 5"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, _, err = run_report(args, self.tmp)
                self.assertEqual(rc, 2)
                self.assertIn(message, err)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "never.html")))

        # The page never replaces one of its own inputs.
        with open(os.path.join(self.tmp, "sweep.jsonl"), "rb") as f:
            before = f.read()
        for args in (["-o", "sweep.jsonl", "sweep.jsonl"],
                     ["-o", "./sweep.jsonl", "-trades", "trades.jsonl", "shard0.jsonl",
                      "sweep.jsonl"]):
            rc, _, err = run_report(args, self.tmp)
            self.assertEqual(rc, 2)
            self.assertIn("is one of the input files", err)
        with open(os.path.join(self.tmp, "sweep.jsonl"), "rb") as f:
            self.assertEqual(f.read(), before)

        rc, out, err = run_report(["-o", "-", "sweep.jsonl"], self.tmp)
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.startswith("<!DOCTYPE html>"))
        self.assertIn('class="heatmap"', out)
        rc, _, err = run_report(["-o", os.path.join(self.tmp, "no-dir", "x.html"), "sweep.jsonl"],
                                self.tmp)
        self.assertEqual(rc, 2)
        self.assertIn("no-dir", err)

    def test_page_renders_in_chromium(self):
        if not os.access(CHROMIUM, os.X_OK):
            self.fail("chromium is not installed (scripts/setup.sh --test installs it)")
        work = tempfile.mkdtemp(prefix="corvane-report-chromium-")
        shot = os.path.join(work, "page.png")
        url = "file://" + self.page_path
        try:
            _, shot_log = self.chromium(work, ["--screenshot=" + shot, "--window-size=1400,2000", url])
            # A phone's width too: the page lays out without a console line.
            narrow = os.path.join(work, "narrow.png")
            _, narrow_log = self.chromium(work, ["--screenshot=" + narrow, "--window-size=420,900",
                                                 url])
            shot_log += narrow_log
            dom, dom_log = self.chromium(work, ["--dump-dom", url])
            size = os.path.getsize(shot) if os.path.exists(shot) else 0
            dims = png_size(shot) if size else None
            if SCREENSHOT_COPY and size:
                shutil.copyfile(shot, SCREENSHOT_COPY)
        finally:
            shutil.rmtree(work, True)
        # Chromium logs the page's console as "...:INFO:CONSOLE:1] "message",
        # source: file:///.../report.html (1)" (ERROR:CONSOLE in some builds).
        # The page has no script, so any console line of it is a fault: an
        # error, or a refusal by its own content security policy.
        page_name = os.path.basename(self.page_path)
        console = [line for line in (shot_log + dom_log).splitlines()
                   if "Uncaught" in line or (":CONSOLE" in line and page_name in line)]
        self.assertEqual(console, [])
        self.assertIn('class="heatmap"', dom)
        self.assertIn("<rect", dom)
        self.assertGreater(size, 30 * 1024)
        self.assertEqual(dims, (1400, 2000))

    def test_combination_sections_against_the_trades_file(self):
        sections = re.findall(r'<section class="combo" id="([^"]*)"><h2>([^<]*)</h2>', self.page)
        self.assertGreater(len(sections), 0)
        self.assertLessEqual(len(sections), 25)
        with open(os.path.join(self.tmp, "trades.jsonl")) as f:
            trades = [json.loads(line) for line in f]
        for anchor, name in sections:
            # Reached from its ranking row and its heatmap cells.
            self.assertGreaterEqual(self.page.count('href="#%s"' % anchor), 2, anchor)
            strategy, interval, threshold = html.unescape(name).split(" ")[:3]
            mine = sorted((t for t in trades if (t["strategy"], t["interval"], t["threshold"])
                           == (strategy, interval, float(threshold))),
                          key=lambda t: (t["exit_time"], t["inst_id"], t["entry_time"]))
            body = self.page.split('id="%s"' % anchor, 1)[1].split("</section>", 1)[0]
            if not mine:
                self.assertIn("The trades files hold no trade of this combination", body)
                continue
            total = peak = drawdown = 0
            for t in mine:
                total += t["realized_roi_pct"]
                peak = max(peak, total)
                drawdown = max(drawdown, peak - total)
            self.assertIn("over the %d trades" % len(mine), body)
            self.assertIn("Deepest equity-curve drawdown %.2f ROI points, ending at %+.2f."
                          % (drawdown, total) if round(total, 2) != 0 else
                          "Deepest equity-curve drawdown %.2f ROI points" % drawdown, body)
            self.assertIn('<svg class="equity"', body)
            self.assertIn("gross: before fees, funding and slippage", body)
        # Without the trades file: the per-symbol tables alone, and why.
        out = os.path.join(self.tmp, "no-trades.html")
        rc, _, err = run_report(["-o", out, "sweep.jsonl"], self.tmp)
        self.assertEqual(rc, 0, err)
        page = read_text(out)
        self.assertEqual(page.count("need the trades file (-trades)"),
                         page.count('<section class="combo"'))
        self.assertNotIn('<svg class="equity"', page)

    def test_sections_render_in_chromium(self):
        if not os.access(CHROMIUM, os.X_OK):
            self.fail("chromium is not installed (scripts/setup.sh --test installs it)")
        self.assertIn('<section class="combo"', self.page)
        work = tempfile.mkdtemp(prefix="corvane-sections-chromium-")
        url = "file://" + self.page_path
        logs = ""
        try:
            for size in ("1400,2000", "420,2000"):  # the page with its sections
                shot = os.path.join(work, "page-%s.png" % size.split(",")[0])
                _, log = self.chromium(work, ["--screenshot=" + shot, "--window-size=" + size, url])
                logs += log
                self.assertEqual(png_size(shot), tuple(int(v) for v in size.split(",")))
                if SCREENSHOT_COPY:
                    shutil.copyfile(shot, SCREENSHOT_COPY + "." + os.path.basename(shot))
        finally:
            shutil.rmtree(work, True)
        page_name = os.path.basename(self.page_path)
        console = [line for line in logs.splitlines()
                   if "Uncaught" in line or (":CONSOLE" in line and page_name in line)]
        self.assertEqual(console, [])

    def chromium(self, work, args):
        """Runs headless Chromium with a fresh profile; returns (stdout, stderr)."""
        profile = tempfile.mkdtemp(prefix="profile-", dir=work)
        proc = subprocess.run(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--user-data-dir=" + profile, "--enable-logging=stderr", "--v=0"]
            + args,
            cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            timeout=180)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode(errors="replace")[-2000:])
        return proc.stdout.decode(errors="replace"), proc.stderr.decode(errors="replace")

def result_line(symbol, roi, trades, run_at="2026-01-02T03:04:05Z"):
    return json.dumps({
        "run_at": run_at, "host": "h", "provider": "okx_public",
        "inst_id": symbol, "interval": "1h", "strategy": "strategy1_baseline",
        "threshold": 0.1, "candles": 300,
        "metrics": {"trades": trades, "wins": 0, "losses": trades, "win_rate": 0,
                    "realized_roi_pct": roi, "max_drawdown_pct": 0}}, separators=(",", ":"))


def trade_line(roi, reason="stop_loss"):
    return json.dumps({
        "run_at": "2026-01-02T03:04:05Z", "host": "h", "provider": "okx_public",
        "inst_id": "BTC-USDT-SWAP", "interval": "1h", "strategy": "strategy1_baseline",
        "threshold": 0.1, "side": "LONG", "entry_time": 1, "exit_time": 2, "entry_index": 40,
        "exit_index": 41, "hold_bars": 1, "entry_price": 100, "exit_price": 98,
        "entry_rsi": 25.5, "entry_hist": 0.1, "entry_hist_slope": 0.01, "confidence": 0.6,
        "mfe_roi_pct": 1, "mae_roi_pct": -10.5, "realized_roi_pct": roi, "tp_hits": 0,
        "exit_reason": reason}, separators=(",", ":"))


def summary_of(lines):
    """The summary the sweep prints for a results file of these lines."""
    records = [json.loads(line) for line in lines]
    good = [r for r in records if "error" not in r]
    return json.dumps({"combos": len(good), "failed": len(records) - len(good),
                       "trades": sum(r["metrics"]["trades"] for r in good)})


def limit_file_size():
    """In the child: writes beyond 8 KiB fail with EFBIG, as on a full disk."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (8192, 8192))


class ReportWriteFaultsTest(unittest.TestCase):
    """Trade ROIs at the edges of the doubles, and page writes that fail:
    the report either writes a complete page or leaves the old one."""

    def setUp(self):
        report_bin()
        self.tmp = tempfile.mkdtemp(prefix="corvane-report-faults-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.results = os.path.join(self.tmp, "results.jsonl")
        with open(self.results, "w") as f:
            f.write(result_line("BTC-USDT-SWAP", -10, 1) + "\n")

    def write_trades(self, rois):
        path = os.path.join(self.tmp, "trades.jsonl")
        with open(path, "w") as f:
            for roi in rois:
                f.write(trade_line(roi) + "\n")
        return path

    def test_extreme_trade_rois_give_a_page(self):
        cases = [
            [0, 1.5e-322],  # the histogram's round step underflows to 0
            [-5e-324, 5e-324],
            [math.nextafter(1e12, 0), 1e12],  # the largest ROIs a line may hold
            [-1e12, 1e12, 0],
            [1e-300, 2e-300, 3e-300],
        ]
        for rois in cases:
            with self.subTest(rois=rois):
                trades = self.write_trades(rois)
                out = os.path.join(self.tmp, "page.html")
                rc, _, err = run_report(["-o", out, "-trades", trades, self.results], self.tmp)
                self.assertEqual(rc, 0, err)
                self.assertEqual(err, "")
                page = read_text(out)
                self.assertIn('<svg class="histogram"', page)
                self.assertTrue(page.rstrip().endswith("</html>"))
                self.assertEqual(card(page, "trade_lines"), str(len(rois)))

    def test_failed_write_keeps_the_previous_page(self):
        out = os.path.join(self.tmp, "report.html")
        with open(out, "w") as f:
            f.write("previous page")
        proc = subprocess.run([report_bin(), "-o", out, self.results], cwd=self.tmp,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                              preexec_fn=limit_file_size)
        self.assertEqual(proc.returncode, 2, proc.stderr)
        self.assertIn("write %s: File too large" % out, proc.stderr.decode())
        self.assertEqual(read_text(out), "previous page")
        self.assertEqual(sorted(os.listdir(self.tmp)), ["report.html", "results.jsonl"])

    def test_unwritable_directory_keeps_the_previous_page(self):
        if os.geteuid() == 0:
            self.skipTest("root writes into a read-only directory")
        sub = os.path.join(self.tmp, "ro")
        os.mkdir(sub)
        out = os.path.join(sub, "report.html")
        with open(out, "w") as f:
            f.write("previous page")
        os.chmod(sub, 0o555)
        self.addCleanup(os.chmod, sub, 0o755)
        rc, _, err = run_report(["-o", out, self.results], self.tmp)
        self.assertEqual(rc, 2)
        self.assertIn("create %s" % out, err)
        self.assertEqual(read_text(out), "previous page")

    def test_new_page_mode_follows_the_umask(self):
        out = os.path.join(self.tmp, "report.html")
        with open(out, "w") as f:
            f.write("previous page")
        os.chmod(out, 0o600)
        proc = subprocess.run([report_bin(), "-o", out, self.results], cwd=self.tmp,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                              preexec_fn=lambda: os.umask(0o022))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o644)
        self.assertTrue(read_text(out).startswith("<!DOCTYPE html>"))


if __name__ == "__main__":
    unittest.main()


def run_files_totals(run_dir):
    """A run directory's figures computed from its files: symbols, series,
    failed series, trades, wins and realized ROI (exact sum, 2 decimals)."""
    symbols, series, failed, rois = set(), set(), 0, []
    trades = wins = 0
    for name in sorted(os.listdir(run_dir)):
        if not (name.startswith("results-") and name.endswith(".jsonl")):
            continue
        with open(os.path.join(run_dir, name), encoding="utf-8") as f:
            for line in f:
                rec = json.loads(line)
                symbols.add(rec["inst_id"])
                series.add((rec["inst_id"], rec["interval"]))
                if "error" in rec:
                    failed += 1
                    continue
                trades += rec["metrics"]["trades"]
                wins += rec["metrics"]["wins"]
                rois.append(rec["metrics"]["realized_roi_pct"])
    return {"symbols": len(symbols), "series": len(series), "failed": failed,
            "trades": trades, "wins": wins, "roi": math.fsum(rois)}


def runs_table(page):
    """The rows of the history's runs table: label -> the cells' texts."""
    table = page.split('<table class="runs">', 1)[1].split("</table>", 1)[0]
    rows = {}
    for m in re.finditer(r'<tr data-run="([^"]*)">(.*?)</tr>', table):
        cells = [html.unescape(re.sub(r"<[^>]+>", "", c))
                 for c in re.findall(r"<td[^>]*>(.*?)</td>", m.group(2))]
        roi = re.search(r'data-roi="([^"]*)"', m.group(2)).group(1)
        rows[html.unescape(m.group(1))] = cells + [roi]
    return rows


class HistoryTest(unittest.TestCase):
    """Three runs of the fake exchange, each a directory as the recipes write
    them, with markets that differ from run to run; the second in two
    shards. The history page over them, checked against each run's files."""

    @classmethod
    def setUpClass(cls):
        report_bin()
        cls.tmp = tempfile.mkdtemp(prefix="corvane-history-e2e-")
        runs = [("run-a", {"seed": 7, "symbols": 3}, 1),
                ("run-b", {"seed": 8, "symbols": 4}, 2),
                ("run-c", {"seed": 9, "symbols": 5}, 1)]
        cls.dirs = []
        cls.stamps = []
        for name, market, shards in runs:
            run_dir = os.path.join(cls.tmp, "results", name)
            os.makedirs(run_dir)
            with FakeExchange({"market": market}) as ex:
                for i in range(shards):
                    rc, out, err = run_corvane(
                        ["-shard", str(i), "-shards", str(shards),
                         "-out", "results-%d.jsonl" % i, "-trades-out", "trades-%d.jsonl" % i],
                        ex, cwd=run_dir)
                    if rc != 0:
                        raise AssertionError("corvane failed: %s" % err.decode())
                    with open(os.path.join(run_dir, "summary-%d.json" % i), "wb") as f:
                        f.write(out)
            cls.dirs.append(run_dir)
        cls.page_path = os.path.join(cls.tmp, "history.html")
        cls.rc, cls.out, cls.err = run_report(
            ["-o", cls.page_path, "-title", "history"] + cls.dirs, cls.tmp)
        cls.page = read_text(cls.page_path) if cls.rc == 0 else ""

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)

    def test_each_run_against_its_files(self):
        self.assertEqual((self.rc, self.err), (0, ""))
        rows = runs_table(self.page)
        self.assertEqual(len(rows), 3)
        labels = list(rows)
        self.assertEqual(labels, sorted(labels, reverse=True))  # newest first
        for run_dir in self.dirs:
            want = run_files_totals(run_dir)
            stamps = set()
            for name in os.listdir(run_dir):
                if name.startswith("results-"):
                    with open(os.path.join(run_dir, name)) as f:
                        stamps.update(json.loads(line)["run_at"] for line in f)
            label = min(stamps)  # the earliest stamp of the run's shards
            cells = rows[label]
            self.assertEqual(cells[1], os.path.basename(run_dir))
            self.assertEqual([int(c.replace(",", "")) for c in cells[2:6]],
                             [want["symbols"], want["series"], want["failed"], want["trades"]])
            self.assertAlmostEqual(float(cells[-1]), want["roi"], delta=0.0051)
            if want["trades"]:
                self.assertEqual(cells[6], "%.1f%%" % (100 * want["wins"] / want["trades"]))
        # The detailed view is the newest run's (run-c, unsharded).
        latest = run_files_totals(self.dirs[-1])
        self.assertEqual(int(card(self.page, "symbols")), latest["symbols"])
        self.assertEqual(int(card(self.page, "trades")), latest["trades"])

    def test_history_sections(self):
        for section in ('id="runs"', 'id="strategies"', 'id="consistency"', 'id="changes"',
                        '<svg class="history-chart"', 'class="strategy-line"'):
            self.assertIn(section, self.page)
        self.assertEqual(self.page.count('class="strategy-line"'), 3)
        self.assertIsNone(re.search(r"(?i)<script", self.page))
        self.assertIn("Content-Security-Policy", self.page)
        # A single run directory is a single run: no history.
        out = os.path.join(self.tmp, "one.html")
        rc, _, err = run_report(["-o", out, self.dirs[1]], self.tmp)
        self.assertEqual(rc, 0, err)
        one = read_text(out)
        self.assertNotIn('id="runs"', one)
        self.assertEqual(card(one, "files"), "4")  # two results and two trades files

    def test_history_compares_runs_per_symbol(self):
        totals = []
        for run_dir in self.dirs:
            stamps = set()
            for name in os.listdir(run_dir):
                if name.startswith("results-"):
                    with open(os.path.join(run_dir, name)) as f:
                        stamps.update(json.loads(line)["run_at"] for line in f)
            totals.append((min(stamps), run_files_totals(run_dir)))
        totals.sort(key=lambda t: t[0])
        flags = re.findall(r'<tr class="universe"><td colspan="9">Universe changed: '
                           r'(\d+) → (\d+) symbols</td></tr>', self.page)
        want = [(str(a["symbols"]), str(b["symbols"]))
                for (_, a), (_, b) in zip(totals, totals[1:]) if a["symbols"] != b["symbols"]]
        self.assertEqual(sorted(flags), sorted(want))
        self.assertGreater(len(flags), 0)  # the three markets differ in size

    def test_history_renders_in_chromium(self):
        if not os.access(CHROMIUM, os.X_OK):
            self.fail("chromium is not installed (scripts/setup.sh --test installs it)")
        work = tempfile.mkdtemp(prefix="corvane-history-chromium-")
        url = "file://" + self.page_path
        logs = ""
        try:
            for size in ("1400,2400", "420,2400"):  # a wide and a narrow window
                shot = os.path.join(work, "page-%s.png" % size.split(",")[0])
                _, log = ReportTest.chromium(self, work, ["--screenshot=" + shot,
                                                          "--window-size=" + size, url])
                logs += log
                self.assertGreater(os.path.getsize(shot), 30 * 1024)
                self.assertEqual(png_size(shot), tuple(int(v) for v in size.split(",")))
                if SCREENSHOT_COPY:
                    shutil.copyfile(shot, SCREENSHOT_COPY + ".history-" + os.path.basename(shot))
            dom, log = ReportTest.chromium(self, work, ["--dump-dom", url])
            logs += log
        finally:
            shutil.rmtree(work, True)
        console = [line for line in logs.splitlines()
                   if "Uncaught" in line or (":CONSOLE" in line and "history.html" in line)]
        self.assertEqual(console, [])
        self.assertIn("history-chart", dom)


class RunDirectoryTest(unittest.TestCase):
    """Run directories written by hand: the order of runs from hosts in
    other zones, and files that claim one shard."""

    def setUp(self):
        report_bin()
        self.tmp = tempfile.mkdtemp(prefix="corvane-report-rundirs-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def run_dir(self, name, files, summaries=True):
        """A run directory of `files` (name -> lines); with `summaries`, each
        results file without one gets the summary the sweep would have
        printed for it, so the run is complete."""
        path = os.path.join(self.tmp, name)
        os.makedirs(path)
        files = dict(files)
        for file_name, lines in list(files.items()):
            m = re.fullmatch(r"results-(\d+)\.jsonl|sweep\.jsonl", file_name)
            summary = ("summary-%s.json" % m.group(1) if m.group(1) else "summary.json") \
                if m else None
            if summaries and summary and summary not in files:
                files[summary] = [summary_of(lines)]
        for file_name, lines in files.items():
            with open(os.path.join(path, file_name), "w") as f:
                f.write("".join(line + "\n" for line in lines))
        return path

    def test_the_latest_run_is_the_latest_instant(self):
        # 10:10+01:00 is 09:10Z, before 09:30Z, though its text sorts after.
        utc = self.run_dir("utc", {"results-0.jsonl": [
            result_line("A-USDT-SWAP", 1, 1, "2026-12-17T09:30:00Z"),
            result_line("B-USDT-SWAP", 1, 1, "2026-12-17T09:30:00Z")]})
        paris = self.run_dir("paris", {"results-0.jsonl": [
            result_line("A-USDT-SWAP", 1, 1, "2026-12-17T10:10:00+01:00")]})
        page_path = os.path.join(self.tmp, "page.html")
        for order in ([utc, paris], [paris, utc]):
            rc, _, err = run_report(["-o", page_path] + order, self.tmp)
            self.assertEqual((rc, err), (0, ""))
            page = read_text(page_path)
            self.assertEqual(list(runs_table(page)),  # newest first, labels as written
                             ["2026-12-17T09:30:00Z", "2026-12-17T10:10:00+01:00"])
            self.assertEqual(card(page, "symbols"), "2")  # the detail is the UTC run's

    def test_a_whole_runs_files_are_a_run(self):
        # The names `corvane -out sweep.jsonl -trades-out trades.jsonl
        # >summary.json` writes, beside a run directory of shards.
        whole = self.run_dir("whole", {
            "sweep.jsonl": [result_line("A-USDT-SWAP", 1, 1, "2026-12-17T09:30:00Z")],
            "trades.jsonl": [trade_line(1.5, "tp_full")],
            "summary.json": ['{"symbols":1,"combos":1,"failed":0,"trades":1}']})
        shards = self.run_dir("shards", {"results-0.jsonl": [
            result_line("B-USDT-SWAP", 1, 1, "2026-12-17T08:30:00Z")]})
        page_path = os.path.join(self.tmp, "page.html")
        rc, _, err = run_report(["-o", page_path, whole, shards], self.tmp)
        self.assertEqual((rc, err), (0, ""))
        page = read_text(page_path)
        self.assertEqual(list(runs_table(page)), ["2026-12-17T09:30:00Z", "2026-12-17T08:30:00Z"])
        self.assertEqual(card(page, "files"), "2")  # the whole run's results and trades files

    def test_a_stopped_run_is_not_a_run(self):
        # An older complete run of two symbols, and a newer run in two
        # shards whose completeness cannot be shown in one way or another:
        # the newer run is listed as incomplete and said, and the page's
        # latest run, its history ranks and walk-forward are the older's.
        older = [result_line(s, 1, 1, "2026-12-17T09:00:00Z") for s in ("A-USDT-SWAP", "B-USDT-SWAP")]
        newer = [result_line("C-USDT-SWAP", 2, 1, "2026-12-18T09:00:00Z")]
        shard1 = [result_line("D-USDT-SWAP", 1, 1, "2026-12-18T09:00:00Z")]
        cases = [
            ("missing", {}, "no summary-1.json"),
            ("empty", {"summary-1.json": []}, "summary-1.json is empty"),
            ("malformed", {"summary-1.json": ['{"combos": 1,']},
             "summary-1.json is not a JSON object"),
            ("disagreeing", {"summary-1.json": ['{"combos":24,"failed":0,"trades":30}']},
             "summary-1.json counts 24 result lines, 0 failed series and 30 trades; "
             "results-1.jsonl holds 1, 0 and 1"),
            ("archive without manifest", {"summary-1.json": [summary_of(shard1)],
                                          "archive-1/run.json": ["{}"]},
             "archive-1 has no manifest.json"),
        ]
        complete = self.run_dir("complete", {"results-0.jsonl": older})
        for name, extra, why in cases:
            with self.subTest(name):
                # Shard 0 complete; shard 1 stopped, as `extra` leaves it.
                stopped = self.run_dir("stopped-" + name.replace(" ", "-"), {
                    "results-0.jsonl": newer, "summary-0.json": [summary_of(newer)],
                    "results-1.jsonl": shard1}, summaries=False)
                for file_name, lines in extra.items():
                    os.makedirs(os.path.dirname(os.path.join(stopped, file_name)), exist_ok=True)
                    with open(os.path.join(stopped, file_name), "w") as f:
                        f.write("".join(line + "\n" for line in lines))
                page_path = os.path.join(self.tmp, "stopped.html")
                json_path = os.path.join(self.tmp, "stopped.json")
                rc, _, err = run_report(["-o", page_path, "-json", json_path, stopped, complete],
                                        self.tmp)
                self.assertEqual(rc, 1, err)
                self.assertEqual(err, "corvane-report: %s: incomplete run (%s); not the latest "
                                      "run, and left out of the history's ranks and the "
                                      "walk-forward\n" % (stopped, why))
                page = read_text(page_path)
                runs = runs_table(page)
                self.assertEqual(runs["2026-12-18T09:00:00Z"][0],
                                 "2026-12-18T09:00:00Z incomplete")
                self.assertEqual(runs["2026-12-17T09:00:00Z"][0], "2026-12-17T09:00:00Z")
                self.assertEqual(card(page, "symbols"), "2")  # the complete run's
                self.assertNotIn("Universe changed", page)
                figures = json.loads(read_text(json_path))
                self.assertEqual(figures["latest"]["run"], "2026-12-17T09:00:00Z")
                self.assertEqual([r["incomplete"] for r in figures["runs"]], [None, why])
        # A stopped run alone is drawn as it stands, and said.
        rc, _, err = run_report(["-o", os.path.join(self.tmp, "alone.html"),
                                 os.path.join(self.tmp, "stopped-missing")], self.tmp)
        self.assertEqual(rc, 1)
        self.assertIn("no complete run was given, so the page shows it as it stands", err)
        # Files named directly are checked against the summary beside them
        # when there is one; without one they are taken as given.
        given = os.path.join(self.tmp, "stopped-disagreeing", "results-1.jsonl")
        rc, _, err = run_report(["-o", os.path.join(self.tmp, "given.html"), given], self.tmp)
        self.assertEqual(rc, 1)
        self.assertIn("summary-1.json counts 24 result lines", err)
        alone = os.path.join(self.tmp, "alone.jsonl")
        shutil.copyfile(given, alone)
        rc, _, err = run_report(["-o", os.path.join(self.tmp, "plain.html"), alone], self.tmp)
        self.assertEqual((rc, err), (0, ""))

    def test_a_failed_run_never_hangs_the_report(self):
        # bad/sweep.jsonl is a directory; late/sweep.jsonl a pipe nobody
        # writes, whose reader would wait forever. Read in turn (one
        # processor) the report stops at bad; read at once, the reader of
        # late is not waited for: the same refusal at once, nothing written.
        bad = os.path.join(self.tmp, "bad")
        late = os.path.join(self.tmp, "late")
        os.makedirs(os.path.join(bad, "sweep.jsonl"))
        os.makedirs(late)
        os.mkfifo(os.path.join(late, "sweep.jsonl"))
        page_path = os.path.join(self.tmp, "x.html")
        outputs = []
        for pin in ([], ["taskset", "-c", "0"]):
            if pin and shutil.which("taskset") is None:
                continue
            proc = subprocess.run(pin + [report_bin(), "-o", page_path, bad, late], cwd=self.tmp,
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            outputs.append((proc.returncode, proc.stderr.decode()))
        self.assertEqual(outputs[0], (2, "corvane-report: read %s: Is a directory\n"
                                         % os.path.join(bad, "sweep.jsonl")))
        self.assertEqual(len(set(outputs)), 1, outputs)
        self.assertFalse(os.path.exists(page_path))

    def test_every_target_is_checked_before_anything_is_written(self):
        run = self.run_dir("run", {"results-0.jsonl": [result_line("A-USDT-SWAP", 1, 1)]})
        os.makedirs(os.path.join(self.tmp, "adir"))
        with open(os.path.join(self.tmp, "real.html"), "w") as f:
            f.write("the previous page")
        os.symlink("real.html", os.path.join(self.tmp, "link.html"))
        cases = [
            (["-o", "ok.html", "-json", "/nonexistent/x.json"],
             "create /nonexistent/x.json: No such file or directory"),
            (["-o", "ok.html", "-json", "./ok.html"],
             "-json ./ok.html is the same file as -o ok.html"),
            (["-o", "real.html", "-json", "link.html"],
             "-json link.html is the same file as -o real.html"),
            (["-o", "ok.html", "-json", "adir"], "create adir: Is a directory"),
            (["-o", "adir/../ok.html", "-json", "ok.html"],
             "-json ok.html is the same file as -o adir/../ok.html"),
        ]
        for args, err_text in cases:
            with self.subTest(args=args):
                rc, out, err = run_report(args + [run], self.tmp)
                self.assertEqual((rc, out, err), (2, "", "corvane-report: %s\n" % err_text))
                self.assertEqual(sorted(os.listdir(self.tmp)),
                                 ["adir", "link.html", "real.html", "run"])
                self.assertEqual(read_text(os.path.join(self.tmp, "real.html")),
                                 "the previous page")
                self.assertEqual(os.listdir(os.path.join(self.tmp, "adir")), [])

    def test_two_files_of_one_shard_are_refused(self):
        line = result_line("A-USDT-SWAP", 1, 1)
        run = self.run_dir("run", {"results-0.jsonl": [line], "results-00.jsonl": [line]})
        page_path = os.path.join(self.tmp, "page.html")
        rc, _, err = run_report(["-o", page_path, run], self.tmp)
        self.assertEqual(rc, 2)
        self.assertEqual(err, "corvane-report: run directory %s: results-0.jsonl and "
                              "results-00.jsonl are both shard 0; keep one of them\n" % run)
        self.assertFalse(os.path.exists(page_path))
