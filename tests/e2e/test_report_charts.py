"""Charts of single series in corvane-report, drawn from the archive of a
real corvane run against the fake exchange: the candles of a chart against
the archived answer, the trade markers against the trades file, the
indicator values against the backtester's own entry_rsi and entry_hist, a
damaged series file, and the page as Chromium renders it."""

import glob
import gzip
import html
import json
import os
import re
import shutil
import tempfile
import unittest
import xml.etree.ElementTree as ET

from e2e.harness import FakeExchange, run_corvane
from e2e import test_report
from e2e.test_report import CHROMIUM, read_text, report_bin, run_report

MARKET = {"seed": 11, "symbols": 3}


def charts(page):
    """The charts of a page: {series: svg element}."""
    out = {}
    for text in re.findall(r'<svg class="sc".*?</svg>', page, re.S):
        svg = ET.fromstring(text)
        out[svg.get("data-series")] = svg
    return out


def candle_times(svg):
    return [int(e.get("data-t")) for e in svg.iter() if e.get("data-t") is not None]


def archived_times(archive, inst_id, interval):
    """The opening times of an archived candle answer, ascending."""
    path = os.path.join(archive, "series", "%s.%s.json.gz" % (inst_id, interval))
    with gzip.open(path) as f:
        body = json.load(f)
    return sorted(int(row[0]) for row in body["data"])


def marker_rows(svg):
    """{(strategy, threshold): (entry times, exit times)} of a chart."""
    rows = {}
    for g in svg.iter("g"):
        if g.get("class") != "tr":
            continue
        entries = [int(e.get("data-entry")) for e in g.iter() if e.get("data-entry")]
        exits = [int(e.get("data-exit")) for e in g.iter() if e.get("data-exit")]
        rows[(g.get("data-strategy"), float(g.get("data-threshold")))] = (entries, exits)
    return rows


class ReportChartsTest(unittest.TestCase):
    """One recorded run of a few symbols, its files in a run directory with
    its archive beside them."""

    @classmethod
    def setUpClass(cls):
        report_bin()
        cls.tmp = tempfile.mkdtemp(prefix="corvane-report-charts-")
        cls.run_dir = os.path.join(cls.tmp, "run")
        os.mkdir(cls.run_dir)
        cls.archive = os.path.join(cls.run_dir, "archive")
        with FakeExchange({"market": MARKET}) as ex:
            rc, out, err = run_corvane(["-out", "results-0.jsonl", "-trades-out",
                                        "trades-0.jsonl"], ex, cwd=cls.run_dir,
                                       env_extra={"CORVANE_ARCHIVE": cls.archive})
        if rc != 0:
            raise AssertionError("corvane failed: %s" % err.decode())
        with open(os.path.join(cls.run_dir, "summary-0.json"), "wb") as f:
            f.write(out)  # as the recipes keep it: the run is complete
        with open(os.path.join(cls.run_dir, "trades-0.jsonl")) as f:
            cls.trades = [json.loads(line) for line in f]
        cls.page_path = os.path.join(cls.tmp, "report.html")
        cls.rc, cls.out, cls.err = run_report(["-o", cls.page_path, cls.run_dir], cls.tmp)
        cls.page = read_text(cls.page_path)
        cls.charts = charts(cls.page)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)

    def trades_of(self, series, strategy=None, threshold=None):
        inst_id, interval = series.rsplit("/", 1)
        return [t for t in self.trades if t["inst_id"] == inst_id and t["interval"] == interval
                and (strategy is None or (t["strategy"], t["threshold"]) == (strategy, threshold))]

    def test_archive_in_the_run_directory_gives_charts(self):
        self.assertEqual((self.rc, self.err), (0, ""))
        self.assertGreater(len(self.charts), 1)
        self.assertLessEqual(len(self.charts), 24)
        for series in self.charts:
            inst_id, interval = series.rsplit("/", 1)
            anchor = "chart-%s.%s" % (inst_id, interval)
            self.assertIn('id="%s"' % anchor, self.page)

    def test_each_candle_of_the_archive_once_in_order(self):
        for series, svg in self.charts.items():
            with self.subTest(series=series):
                self.assertEqual(candle_times(svg), archived_times(self.archive, *series.rsplit("/", 1)))

    def test_every_trade_of_a_row_marked_at_its_candles(self):
        marked = 0
        for series, svg in self.charts.items():
            times = set(candle_times(svg))
            for (strategy, threshold), (entries, exits) in marker_rows(svg).items():
                want = self.trades_of(series, strategy, threshold)
                with self.subTest(series=series, strategy=strategy, threshold=threshold):
                    self.assertEqual(entries, [t["entry_time"] for t in want])
                    self.assertEqual(exits, [t["exit_time"] for t in want])
                    self.assertTrue(set(entries) <= times and set(exits) <= times)
                marked += len(entries)
        self.assertGreater(marked, 0)

    def test_indicators_drawn_are_the_backtesters(self):
        compared = 0
        for series, svg in self.charts.items():
            by_time = {int(e.get("data-t")): e for e in svg.iter() if e.get("data-t") is not None}
            for t in self.trades_of(series):
                candle = by_time[t["entry_time"]]
                with self.subTest(series=series, entry=t["entry_time"]):
                    self.assertEqual(float(candle.get("data-rsi")), t["entry_rsi"])
                    self.assertEqual(float(candle.get("data-hist")), t["entry_hist"])
                compared += 1
        self.assertGreater(compared, 0)

    def test_asked_series_with_every_combination_that_traded_it(self):
        traded = sorted({t["inst_id"] + "/" + t["interval"] for t in self.trades})
        series = traded[-1]
        page_path = os.path.join(self.tmp, "asked.html")
        rc, _, err = run_report(["-o", page_path, "-archive", self.archive, "-series", series,
                                 "-trades", os.path.join(self.run_dir, "trades-0.jsonl"),
                                 os.path.join(self.run_dir, "results-0.jsonl")], self.tmp)
        self.assertEqual((rc, err), (0, ""))
        svg = charts(read_text(page_path))[series]
        combos = {(t["strategy"], t["threshold"]) for t in self.trades_of(series)}
        self.assertEqual(set(marker_rows(svg)), combos)

    def test_damaged_series_is_named_and_not_drawn(self):
        damaged = os.path.join(self.tmp, "damaged")
        shutil.copytree(self.archive, damaged)
        series = sorted(self.charts)[0]
        inst_id, interval = series.rsplit("/", 1)
        path = os.path.join(damaged, "series", "%s.%s.json.gz" % (inst_id, interval))
        with open(path, "r+b") as f:
            f.seek(20)
            byte = f.read(1)
            f.seek(20)
            f.write(bytes([byte[0] ^ 0xFF]))
        page_path = os.path.join(self.tmp, "damaged.html")
        run = [os.path.join(self.run_dir, name) for name in ("results-0.jsonl",)]
        rc, _, err = run_report(["-o", page_path, "-archive", damaged, "-trades",
                                 os.path.join(self.run_dir, "trades-0.jsonl")] + run, self.tmp)
        self.assertEqual(rc, 0)
        lines = [line for line in err.splitlines() if path in line]
        self.assertEqual(len(lines), 1, err)
        page = read_text(page_path)
        drawn = charts(page)
        self.assertNotIn(series, drawn)
        self.assertEqual(set(drawn), set(self.charts) - {series})
        self.assertIn(html.escape(path, quote=False), page)

    def test_archive_of_another_run_is_named(self):
        # The same results and trades as if written by a run an hour later.
        later = os.path.join(self.tmp, "later")
        os.mkdir(later)
        stamps = set()
        for name in ("results-0.jsonl", "trades-0.jsonl"):
            with open(os.path.join(self.run_dir, name)) as f, \
                    open(os.path.join(later, name), "w") as out:
                for line in f:
                    record = json.loads(line)
                    stamps.add(record["run_at"])
                    out.write(line.replace(record["run_at"], "2099-01-01T00:00:00Z"))
        self.assertEqual(len(stamps), 1)
        page_path = os.path.join(self.tmp, "other-run.html")
        rc, _, err = run_report(["-o", page_path, "-archive", self.archive, "-trades",
                                 os.path.join(later, "trades-0.jsonl"),
                                 os.path.join(later, "results-0.jsonl")], self.tmp)
        self.assertEqual(rc, 0)
        want = ("archive %s is of another run (run_at %s) than the results "
                "(run_at 2099-01-01T00:00:00Z)" % (self.archive, stamps.pop()))
        self.assertEqual([line for line in err.splitlines() if "another run" in line],
                         ["corvane-report: " + want + ": its candles may not be those the trades "
                          "were made on"])
        self.assertIn(html.escape(want, quote=False), read_text(page_path))
        self.assertTrue(charts(read_text(page_path)))

    def test_market_over_each_window(self):
        # Worked out here from the archived answers: per interval, the
        # median over the symbols of (last close / first close - 1) * 500.
        moves = {}
        for path in glob.glob(os.path.join(self.archive, "series", "*.json.gz")):
            interval = os.path.basename(path)[:-len(".json.gz")].rsplit(".", 1)[1]
            with gzip.open(path) as f:
                rows = sorted(json.load(f)["data"], key=lambda row: int(row[0]))
            first, last = float(rows[0][4]), float(rows[-1][4])
            moves.setdefault(interval, []).append((last / first - 1) * 100 * 5)
        self.assertTrue(moves)
        table = re.search(r'<section id="market">.*?</section>', self.page, re.S).group(0)
        rows = re.findall(r'<tr data-interval="([^"]+)"><td>[^<]*</td><td class="n">(\d+)</td>'
                          r'<td class="n">(\d+)</td><td class="n" data-value="([^"]+)">', table)
        self.assertEqual(sorted(r[0] for r in rows), sorted(moves))
        for interval, symbols, rose, median in rows:
            values = sorted(moves[interval])
            n = len(values)
            want = values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2
            with self.subTest(interval=interval):
                self.assertEqual(int(symbols), n)
                self.assertEqual(int(rose), sum(1 for v in values if v > 0))
                self.assertAlmostEqual(float(median), want, places=9)
        # Beside the pick, when a combination can be judged (not on this
        # small market).
        picked = '<span class="v" data-value="">' not in self.page
        self.assertEqual('id="market-line"' in self.page, picked)
        self.assertTrue('<a href="#market">Market</a>' in self.page)

    def test_without_archive_one_line_says_how(self):
        page_path = os.path.join(self.tmp, "plain.html")
        rc, _, err = run_report(["-o", page_path, "-trades",
                                 os.path.join(self.run_dir, "trades-0.jsonl"),
                                 os.path.join(self.run_dir, "results-0.jsonl")], self.tmp)
        self.assertEqual((rc, err), (0, ""))
        page = read_text(page_path)
        self.assertEqual(charts(page), {})
        self.assertEqual(page.count("CORVANE_ARCHIVE=DIR"), 1)
        self.assertFalse('id="market"' in page)
        self.assertEqual(page.count("needs the run's archive"), 1)
        sections = re.findall(r'<section class="combo" id="[^"]+">(.*?)</section>', page, re.S)
        self.assertTrue(sections)
        for section in sections:
            self.assertIn('<a href="#charts-how">', section)

    def test_each_section_links_its_charts(self):
        sections = re.findall(r'<section class="combo" id="([^"]+)">(.*?)</section>', self.page,
                              re.S)
        self.assertTrue(sections)
        anchors = {"chart-%s.%s" % tuple(s.rsplit("/", 1)) for s in self.charts}
        for combo, body in sections:
            linked = re.findall(r'<p class="note">Its trades on the candles: (.*?)</p>', body)
            if len(self.charts) == 24 and not linked:
                self.assertIn("No chart of its series: the page draws at most 24", body)
                continue
            self.assertEqual(len(linked), 1, combo)
            targets = re.findall(r'href="#([^"]+)"', linked[0])
            self.assertTrue(targets, combo)
            self.assertTrue(set(targets) <= anchors, combo)

    def test_page_renders_in_chromium(self):
        if not os.access(CHROMIUM, os.X_OK):
            self.fail("chromium is not installed (scripts/setup.sh --test installs it)")
        work = tempfile.mkdtemp(prefix="corvane-charts-chromium-")
        url = "file://" + self.page_path
        try:
            logs = ""
            for width in (1400, 420):
                shot = os.path.join(work, "page-%d.png" % width)
                _, log = test_report.ReportTest.chromium(self, work, ["--screenshot=" + shot,
                                                          "--window-size=%d,2000" % width, url])
                logs += log
                self.assertTrue(os.path.getsize(shot) > 0)
            dom, log = test_report.ReportTest.chromium(self, work, ["--dump-dom", url])
            logs += log
        finally:
            shutil.rmtree(work, True)
        page_name = os.path.basename(self.page_path)
        console = [line for line in logs.splitlines()
                   if "Uncaught" in line or (":CONSOLE" in line and page_name in line)]
        self.assertEqual(console, [])
        self.assertIn('data-series="', dom)

    def test_narrow_screen_fits_charts_and_the_ranking_key_columns(self):
        if not os.access(CHROMIUM, os.X_OK):
            self.fail("chromium is not installed (scripts/setup.sh --test installs it)")
        # Headless Chromium keeps its window wider than a phone: the page is
        # measured in a 420 px frame, by a script in a copy of it (the page
        # itself allows none), that reports to the frame's parent.
        work = tempfile.mkdtemp(prefix="corvane-charts-narrow-")
        try:
            page = re.sub(r'<meta http-equiv="Content-Security-Policy"[^>]*>', "", self.page)
            page = page.replace("</body>", """<script>addEventListener('load', () => {
  const out = {doc: document.documentElement.scrollWidth, docClient: document.documentElement.clientWidth,
               charts: [...document.querySelectorAll('.chart-wrap')].map(e => getComputedStyle(e).overflowX),
               labels: [...document.querySelectorAll('svg.sc text')].filter(t => t.getClientRects().length)
                 .map(t => parseFloat(getComputedStyle(t).fontSize) *
                           t.ownerSVGElement.getBoundingClientRect().width / t.ownerSVGElement.viewBox.baseVal.width)};
  const scroll = document.querySelector('table.ranking').closest('.scroll');
  out.visibleRight = scroll.getBoundingClientRect().left + scroll.clientLeft + scroll.clientWidth;
  const row = document.querySelector('table.ranking tbody tr');
  out.rights = [...row.children].map(c => c.getBoundingClientRect().right);
  parent.postMessage(JSON.stringify(out), '*');
});</script></body>""")
            with open(os.path.join(work, "page.html"), "w", encoding="utf-8") as f:
                f.write(page)
            with open(os.path.join(work, "frame.html"), "w") as f:
                f.write('<html><body><iframe src="page.html" width="420" height="900"></iframe>'
                        "<script>addEventListener('message', e => "
                        "document.body.setAttribute('data-measure', e.data));</script></body></html>")
            dom, _ = test_report.ReportTest.chromium(self, work, [
                "--allow-file-access-from-files", "--virtual-time-budget=5000", "--dump-dom",
                "file://" + os.path.join(work, "frame.html")])
        finally:
            shutil.rmtree(work, True)
        found = re.search(r'data-measure="([^"]*)"', dom)
        self.assertTrue(found, "the page did not report its layout")
        m = json.loads(html.unescape(found.group(1)))
        self.assertLessEqual(m["doc"], m["docClient"])  # no sideways scrolling of the page
        self.assertTrue(m["charts"])
        # Every chart keeps its size, so that no label is under 10 px, in a
        # box of its own that scrolls.
        self.assertEqual([o for o in m["charts"] if o != "auto"], [])
        self.assertTrue(m["labels"])
        self.assertEqual([l for l in m["labels"] if l < 10 - 1e-9], [])
        # Combination, mean per trade, 90 % interval and symbols profitable
        # (the 2nd, 6th, 7th and 5th cells) end within the visible width.
        for cell in (1, 5, 6, 4):
            self.assertLessEqual(m["rights"][cell], m["visibleRight"] + 0.5, cell)


if __name__ == "__main__":
    unittest.main()
