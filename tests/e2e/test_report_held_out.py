"""corvane-report's out-of-sample figures on a history of three runs against
the fake exchange whose markets follow each other in time: the halves, the
rank correlation, the probability of overfitting and the walk-forward of
-json, recomputed here from the trades files (net of a fee), and the page
agreeing with the JSON."""

import calendar
import gzip
from fractions import Fraction
import html
import itertools
import json
import math
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from fractions import Fraction

from e2e.harness import FakeExchange, run_corvane
from e2e.report_verdict_check import (bootstrap_units, byte_order, choice_adjusted,
                                      measure_layout)
from e2e.test_report import CHROMIUM, read_text, report_bin

BAR_2H_MS = 2 * 3600 * 1000
CANDLES = 300
WINDOW_MS = CANDLES * BAR_2H_MS  # the longest series' window
FEE_PCT = 0.05
COST = 2 * FEE_PCT * 5  # ROI points per trade
BLOCKS = 10


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def stamp_ms(stamp):
    """The first whole millisecond at or after an RFC 3339 run stamp."""
    m = re.fullmatch(r"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(\.\d+)?(Z|[+-]\d\d:\d\d)", stamp)
    y, mo, d, h, mi, s = (int(x) for x in m.groups()[:6])
    frac = m.group(7) or ""
    tz = m.group(8)
    offset = 0 if tz == "Z" else (1 if tz[0] == "+" else -1) * (int(tz[1:3]) * 60 + int(tz[4:6]))
    seconds = calendar.timegm((y, mo, d, h, mi, s, 0, 0, 0)) - offset * 60
    nanos = int((frac[1:] + "000000000")[:9]) if frac else 0
    return seconds * 1000 + (nanos + 999999) // 1000000


def average_ranks(values):
    order = sorted(range(len(values)), key=lambda i: values[i])
    ranks = [0.0] * len(values)
    i = 0
    while i < len(order):
        j = i
        while j + 1 < len(order) and values[order[j + 1]] == values[order[i]]:
            j += 1
        for k in range(i, j + 1):
            ranks[order[k]] = (i + j + 2) / 2
        i = j + 1
    return ranks


def spearman(x, y):
    if len(x) < 2:
        return None
    rx, ry = average_ranks(x), average_ranks(y)
    mean = (len(x) + 1) / 2
    sxy = sum((a - mean) * (b - mean) for a, b in zip(rx, ry))
    sxx = sum((a - mean) ** 2 for a in rx)
    syy = sum((b - mean) ** 2 for b in ry)
    if sxx == 0 or syy == 0:
        return None
    return sxy / math.sqrt(sxx * syy)


def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def hundredths(roi):
    """An ROI of two places in whole hundredths."""
    return round(roi * 100)


def blocks_of(run_dir, key, exact=False):
    """Per block: the exact sum and the count of the net ROI of the trades of
    (strategy, interval, threshold) `key`; with `exact`, the sums are those of
    the ROI before costs in hundredths."""
    candles = {}
    for r in read_lines(os.path.join(run_dir, "results-0.jsonl")):
        if "error" not in r:
            candles.setdefault((r["inst_id"], r["interval"]), r["candles"])
    terms = [[] for _ in range(BLOCKS)]
    for t in read_lines(os.path.join(run_dir, "trades-0.jsonl")):
        if (t["strategy"], t["interval"], t["threshold"]) != key:
            continue
        c = candles[(t["inst_id"], t["interval"])]
        roi = t["realized_roi_pct"]
        terms[t["exit_index"] * BLOCKS // c].append(hundredths(roi) if exact else roi - COST)
    if exact:
        return [sum(b) for b in terms], [len(b) for b in terms]
    return [math.fsum(b) for b in terms], [len(b) for b in terms]


def exact_mean_over(sums, counts, blocks):
    """The mean over `blocks` net of the cost, as an exact fraction; None
    without a trade."""
    h = sum(sums[b] for b in blocks)
    n = sum(counts[b] for b in blocks)
    return Fraction(h, 100 * n) - Fraction(str(COST)) if n else None


def mean_over(sums, counts, blocks):
    s, n = 0.0, 0
    for b in blocks:
        s += sums[b]
        n += counts[b]
    return s / n if n else None


def market_move(archive, interval, cut_ms):
    """The median over the archive's series of `interval` of a long position
    from the close of the first candle opened at or after cut_ms to the last
    close, in ROI points at leverage 5."""
    moves = []
    series = os.path.join(archive, "series")
    for name in sorted(os.listdir(series)):
        if not name.endswith("." + interval + ".json.gz"):
            continue
        with gzip.open(os.path.join(series, name), "rt") as f:
            rows = json.load(f)["data"]
        closes = [float(r[4]) for r in sorted(rows, key=lambda r: int(r[0]))
                  if int(r[0]) >= cut_ms]
        if len(closes) >= 2 and closes[0] > 0:
            moves.append((closes[-1] / closes[0] - 1) * 100 * 5)
    return median(moves) if moves else None


def row_key(row):
    return (row["strategy"], row["interval"], row["thresholds"][0])


class HeldOutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        report_bin()
        cls.tmp = tempfile.mkdtemp(prefix="corvane-held-out-e2e-")
        # The first market ends at the latest 2-hour boundary; each later one
        # ends half a window of 2-hour candles later: its 2-hour series start
        # before the earlier run, its shorter ones after it.
        start = int(time.time() * 1000) // BAR_2H_MS * BAR_2H_MS
        cls.runs = []
        for k in range(3):
            run_dir = os.path.join(cls.tmp, "run%d" % k)
            os.mkdir(run_dir)
            market = {"seed": 11 + k, "symbols": 16, "candles": CANDLES,
                      "end_ms": start + k * WINDOW_MS // 2}
            with FakeExchange({"market": market, "routes": []}) as ex:
                rc, out, err = run_corvane(["-out", "results-0.jsonl", "-trades-out",
                                            "trades-0.jsonl"], ex, cwd=run_dir,
                                           env_extra={"CORVANE_ARCHIVE": "archive"})
            if rc != 0:
                raise AssertionError("corvane failed: %s" % err.decode())
            with open(os.path.join(run_dir, "summary-0.json"), "wb") as f:
                f.write(out)  # as the recipes keep it: the run is complete
            cls.runs.append(run_dir)
        cls.page_path = os.path.join(cls.tmp, "report.html")
        cls.json_path = os.path.join(cls.tmp, "figures.json")
        cls.rc, _, cls.err = cls.report(["-o", cls.page_path, "-json", cls.json_path] + cls.runs)
        cls.doc = json.loads(read_text(cls.json_path)) if cls.rc == 0 else {}
        cls.page = read_text(cls.page_path) if cls.rc == 0 else ""

    @classmethod
    def report(cls, args):
        proc = subprocess.run([report_bin(), "-fee-pct", str(FEE_PCT)] + args, cwd=cls.tmp,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        return proc.returncode, proc.stdout, proc.stderr.decode()

    @classmethod
    def tearDownClass(cls):
        if not os.environ.get("CORVANE_KEEP_TMP"):
            shutil.rmtree(cls.tmp, True)

    def test_halves_and_rank_correlation(self):
        self.assertEqual(self.rc, 0, self.err)
        latest = self.runs[-1]
        firsts, seconds = [], []
        for row in self.doc["latest"]["ranking"]:
            sums, counts = blocks_of(latest, row_key(row))
            exact = blocks_of(latest, row_key(row), exact=True)
            self.assertEqual(sum(counts), row["trades"], row["combination"])
            first = mean_over(sums, counts, range(5))
            second = mean_over(sums, counts, range(5, 10))
            self.assertEqual(row["first_half_mean"], first, row["combination"])
            self.assertEqual(row["second_half_mean"], second, row["combination"])
            if row["judged"] and first is not None and second is not None:
                # Ranked by the exact means: equal means tie.
                firsts.append(exact_mean_over(*exact, range(5)))
                seconds.append(exact_mean_over(*exact, range(5, 10)))
        halves = self.doc["latest"]["halves"]
        self.assertEqual(halves["rows"], len(firsts))
        self.assertGreaterEqual(len(firsts), 3, "the market should give rows to correlate")
        self.assertAlmostEqual(halves["rho"], spearman(firsts, seconds), places=12)

    def test_probability_of_overfitting(self):
        judged = [r for r in self.doc["latest"]["ranking"] if r["judged"]]
        matrix = [blocks_of(self.runs[-1], row_key(r)) for r in judged]
        exact = [blocks_of(self.runs[-1], row_key(r), exact=True) for r in judged]
        n = len(matrix)
        self.assertGreaterEqual(n, 2)
        lambdas, picks, typical = [], [], []
        for is_blocks in itertools.combinations(range(BLOCKS), BLOCKS // 2):
            oos_blocks = [b for b in range(BLOCKS) if b not in is_blocks]
            best, pick = None, None
            for i, (sums, counts) in enumerate(exact):
                m = exact_mean_over(sums, counts, is_blocks)
                if m is not None and (pick is None or m > best):
                    best, pick = m, i
            oos = [mean_over(s, c, oos_blocks) or 0.0 for s, c in matrix]
            held = [exact_mean_over(s, c, oos_blocks) or 0 for s, c in exact]
            below = sum(1 for v in held if v < held[pick])
            equal = sum(1 for v in held if v == held[pick])
            omega = (below + (equal + 1) / 2) / (n + 1)
            lambdas.append(math.log(omega / (1 - omega)))
            picks.append(oos[pick])
            typical.append(median(oos))
        pbo = self.doc["latest"]["pbo"]
        self.assertEqual(pbo["splits"], 252)
        self.assertEqual(pbo["rows"], n)
        self.assertEqual(pbo["lambdas"], lambdas)
        self.assertEqual(pbo["value"], sum(1 for l in lambdas if l <= 0) / 252)
        self.assertEqual(pbo["pick_oos_median"], median(picks))
        self.assertEqual(pbo["typical_oos_median"], median(typical))

    def test_walk_forward_from_the_trades(self):
        pairs = self.doc["walk_forward"]
        self.assertEqual(len(pairs), 2)
        cut_out = 0  # trades of a later run entered before the earlier run
        for k, pair in enumerate(pairs):
            earlier, later = self.runs[k], self.runs[k + 1]
            # The earlier run's own ranking, from a report of it alone.
            alone = os.path.join(self.tmp, "alone%d.json" % k)
            rc, _, err = self.report(["-json", alone, earlier])
            self.assertEqual(rc, 0, err)
            own = json.loads(read_text(alone))
            rows = [row_key(r) for r in own["latest"]["ranking"] if r["judged"]]
            self.assertEqual(pair["picked_run"], own["latest"]["run"])
            self.assertEqual(pair["pick"], own["latest"]["ranking"][0]["combination"])
            cut = stamp_ms(own["latest"]["run"])
            trades = read_lines(os.path.join(later, "trades-0.jsonl"))
            new = [t for t in trades if t["entry_time"] >= cut]
            cut_out += len(trades) - len(new)

            def figures(keys):
                chosen = [t["realized_roi_pct"] - COST for t in new
                          if (t["strategy"], t["interval"], t["threshold"]) in keys]
                s = 0.0
                for v in chosen:
                    s += v
                return len(chosen), (s / len(chosen) if chosen else None)

            self.assertEqual((pair["pick_trades"], pair["pick_mean"]), figures(rows[:1]))
            self.assertEqual((pair["top5_trades"], pair["top5_mean"]), figures(rows[:5]))
            self.assertEqual((pair["pool_trades"], pair["pool_mean"]), figures(rows))
            by_symbol = {}
            for t in new:
                if (t["strategy"], t["interval"], t["threshold"]) == rows[0]:
                    by_symbol[t["inst_id"]] = by_symbol.get(t["inst_id"], 0.0) + \
                        t["realized_roi_pct"] - COST
            self.assertEqual(pair["pick_symbols_traded"], len(by_symbol))
            self.assertEqual(pair["pick_symbols_profitable"],
                             sum(1 for v in by_symbol.values() if v > 0))
        # The first later run's 2-hour series start before the earlier run.
        self.assertGreater(cut_out, 0)

    def test_a_fee_changes_no_rank(self):
        # A constant fee takes the same from every trade and so shifts every
        # mean alike: every run's ranking (its pick in the walk-forward), the
        # rank correlation, the probability of overfitting and which pick
        # beat its pool are those of the gross figures.
        gross_path = os.path.join(self.tmp, "gross.json")
        proc = subprocess.run([report_bin(), "-json", gross_path] + self.runs, cwd=self.tmp,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        gross, net = json.loads(read_text(gross_path)), self.doc
        self.assertNotEqual(gross["latest"]["ranking"][0]["mean_per_trade"],
                            net["latest"]["ranking"][0]["mean_per_trade"])

        def ranks(doc):
            latest = doc["latest"]
            pbo = {k: latest["pbo"][k] for k in ("value", "rows", "splits", "lambdas")}
            return ([(r["combination"], r["judged"]) for r in latest["ranking"]],
                    latest["halves"], pbo, [p["pick"] for p in doc["walk_forward"]],
                    doc["walk_forward_overall"]["pick_beat_pool"])
        self.assertEqual(ranks(gross), ranks(net))

    def test_page_agrees_with_the_json(self):
        pbo = self.doc["latest"]["pbo"]
        m = re.search(r'data-key="pbo" data-value="([^"]*)"', self.page)
        self.assertEqual(float(m.group(1)), pbo["value"])
        self.assertIn("Probability that the pick is overfit: <b>%.2f</b>" % pbo["value"], self.page)
        m = re.search(r'data-key="halves_rho" data-value="([^"]*)"', self.page)
        self.assertEqual(float(m.group(1)), self.doc["latest"]["halves"]["rho"])
        self.assertIn("<h2>Following the page: the track record</h2>", self.page)
        self.assertNotIn("beat all rows in", self.page)
        for pair in self.doc["walk_forward"]:
            self.assertIn(html.escape(pair["pick"], quote=False), self.page)
        self.assertEqual(len(self.doc["runs"]), 3)

    def judged_rows_of(self, run_dir, keys):
        """Each row of `keys` (by its first threshold): symbol -> (net ROI,
        trades, ROI before costs in hundredths), from the run's result lines."""
        rows = {k: {} for k in keys}
        for r in read_lines(os.path.join(run_dir, "results-0.jsonl")):
            if "error" in r:
                continue
            key = (r["strategy"], r["interval"], r["threshold"])
            m = r["metrics"]
            if key in rows and m["trades"] > 0:
                rows[key][r["inst_id"]] = (m["realized_roi_pct"] + -(m["trades"] * COST),
                                           m["trades"], hundredths(m["realized_roi_pct"]))
        return [rows[k] for k in keys]

    def own_ranking(self, run_dir, name):
        alone = os.path.join(self.tmp, name)
        if not os.path.exists(alone):
            rc, _, err = self.report(["-json", alone, run_dir])
            self.assertEqual(rc, 0, err)
        return json.loads(read_text(alone))["latest"]

    def recomputed_track(self):
        """The track record of following the page, from the runs' files."""
        pairs, units, all_net = [], [], []
        pool_sum, pool_trades, pool_h = 0.0, 0, 0
        for k in range(len(self.runs) - 1):
            own = self.own_ranking(self.runs[k], "alone%d.json" % k)
            rows = [row_key(r) for r in own["ranking"] if r["judged"]]
            pick = self.judged_rows_of(self.runs[k], rows[:1])[0]
            in_sample = math.fsum(v[0] for v in pick.values()) / sum(v[1] for v in pick.values())
            cut = stamp_ms(own["run"])
            new = [t for t in read_lines(os.path.join(self.runs[k + 1], "trades-0.jsonl"))
                   if t["entry_time"] >= cut]
            mine = [t for t in new if (t["strategy"], t["interval"], t["threshold"]) == rows[0]]
            by_symbol = {}
            for t in mine:
                by_symbol.setdefault(t["inst_id"], []).append(t)
            pair_units = [(math.fsum(t["realized_roi_pct"] - COST for t in by_symbol[s]),
                           len(by_symbol[s]),
                           sum(hundredths(t["realized_roi_pct"]) for t in by_symbol[s]))
                          for s in byte_order(by_symbol)]
            nets = [t["realized_roi_pct"] - COST for t in mine]
            pool = [t for t in new if (t["strategy"], t["interval"], t["threshold"]) in rows]
            s = 0.0
            for t in pool:
                s += t["realized_roi_pct"] - COST
            pair = {"pick": own["ranking"][0]["combination"], "in_sample_mean": in_sample,
                    "trades": len(nets), "mean": math.fsum(nets) / len(nets) if nets else None,
                    "interval": list(bootstrap_units(pair_units)[:2]) if nets else None,
                    "pool_trades": len(pool), "pool_mean": s / len(pool) if pool else None}
            pair["market"] = market_move(os.path.join(self.runs[k + 1], "archive"),
                                         rows[0][1], cut)
            pairs.append((pair, in_sample if nets else None))
            units += pair_units
            all_net += nets
            if pool:
                pool_sum += s
                pool_trades += len(pool)
                pool_h += sum(hundredths(t["realized_roi_pct"]) for t in pool)
        lo, hi, lo_exact, hi_exact = bootstrap_units(units)
        in_samples = [i for _, i in pairs if i is not None]
        moves = [p["market"] for p, _ in pairs if p["market"] is not None]
        pooled = {"runs": len(in_samples), "trades": len(all_net), "units": len(units),
                  "mean": math.fsum(all_net) / len(all_net), "interval": [lo, hi],
                  "in_sample_mean": math.fsum(in_samples) / len(in_samples),
                  "pool_trades": pool_trades, "pool_mean": pool_sum / pool_trades,
                  "market": median(moves) if moves else None}
        exact = {"low": lo_exact, "high": hi_exact, "pool": Fraction(pool_h, pool_trades)}
        return [p for p, _ in pairs], pooled, exact

    def test_verdict_and_track_record_from_the_files(self):
        self.assertEqual(self.rc, 0, self.err)
        latest = self.doc["latest"]
        judged = [row_key(r) for r in latest["ranking"] if r["judged"]]
        self.assertGreaterEqual(len(judged), 2)
        rows = self.judged_rows_of(self.runs[-1], judged)
        mean, low, high, chance, reaches_zero = choice_adjusted(rows, Fraction(COST * 100))
        verdict = self.doc["verdict"]
        self.assertEqual(verdict["pick"], latest["ranking"][0]["combination"])
        self.assertEqual(verdict["judged_rows"], len(judged))
        self.assertEqual(verdict["mean"], mean)
        self.assertEqual(verdict["interval"], [low, high])
        self.assertEqual(verdict["chance"], chance)
        self.assertEqual(verdict["pbo"], latest["pbo"]["value"])

        pairs, pooled, exact = self.recomputed_track()
        track = self.doc["track"]
        self.assertEqual(len(track["pairs"]), len(pairs))
        self.assertGreater(pooled["trades"], 0, "the fixture's picks should trade again")
        self.assertIsNotNone(pooled["market"], "the later runs' archives give the market")
        for got, want in zip(track["pairs"], reversed(pairs)):  # newest first
            self.assertEqual({k: got[k] for k in want}, want)
        self.assertEqual({k: track["pooled"][k] for k in pooled}, pooled)

        # The rule, from the recomputed figures.
        below_pool = pooled["trades"] >= 100 and exact["high"] < exact["pool"]
        overfit = verdict["pbo"] is not None and verdict["pbo"] >= 0.5
        word = "No edge" if reaches_zero or overfit or below_pool else "Edge"
        self.assertEqual(verdict["word"], word, verdict["reason"])
        self.assertEqual(verdict["track"]["trades"], pooled["trades"])
        self.assertEqual(verdict["track"]["interval"], pooled["interval"])
        self.assertEqual(verdict["track"]["confirmed"], word == "Edge" and pooled["trades"] >= 100
                         and exact["low"] - Fraction(COST * 100) > 0)
        if reaches_zero:
            self.assertIn("does no better than chance would", verdict["reason"])
        if overfit:
            self.assertIn("overfit with probability %.2f (0.5 or more" % verdict["pbo"],
                          verdict["reason"])

        # The page says the same, first, and the per-row interval only in the
        # ranking, as one row's.
        m = re.search(r'<section id="verdict" class="verdict [a-z]+" data-word="([^"]*)" '
                      r'data-pick="([^"]*)" data-mean="([^"]*)" data-low="([^"]*)" '
                      r'data-high="([^"]*)" data-chance="([^"]*)">', self.page)
        self.assertIsNotNone(m)
        self.assertLess(self.page.index('id="verdict"'), self.page.index('id="summary"'))
        self.assertEqual(html.unescape(m.group(1)), word)
        self.assertEqual(html.unescape(m.group(2)), verdict["pick"])
        self.assertEqual([float(m.group(i)) for i in (3, 4, 5, 6)], [mean, low, high, chance])
        self.assertIn(html.escape(verdict["reason"], quote=False), self.page)
        self.assertIn("(90 %% adjusted for the choice: %+.2f … %+.2f)" % (low, high), self.page)
        self.assertIn("90 % interval of this row alone", self.page)
        m = re.search(r'data-key="track_pooled" data-mean="([^"]*)" data-low="([^"]*)" '
                      r'data-high="([^"]*)"', self.page)
        self.assertEqual([float(m.group(i)) for i in (1, 2, 3)],
                         [pooled["mean"]] + pooled["interval"])

    def test_page_in_chromium_verdict_first_and_no_cut_table(self):
        if not os.access(CHROMIUM, os.X_OK):
            self.fail("chromium is not installed (scripts/setup.sh --test installs it)")
        for width in (1400, 420):
            with self.subTest(width=width):
                m = measure_layout(CHROMIUM, self.page_path, width, 900)
                self.assertEqual(m["width"], width)
                self.assertLessEqual(m["verdictBottom"], 900, "the verdict on the first screen")
                self.assertLessEqual(m["docWidth"], width, "nothing wider than the page")
                for t in m["tables"]:
                    if t["width"] > t["box"]:
                        self.assertTrue(t["scrolls"], t)
                        if width == 420:
                            self.assertTrue(t["sticky"], t)
                ranking = [t for t in m["tables"] if t["cls"] == "ranking"]
                if width == 1400:
                    self.assertLessEqual(ranking[0]["width"], ranking[0]["box"],
                                         "every column of the ranking at 1,400 px")
                small = [l for l in m["labels"] if l["size"] < 10 - 1e-9]
                self.assertEqual(small, [])

    def test_runs_read_at_once_give_the_bytes_of_runs_read_in_turn(self):
        # With several processors the runs are read at once; on one (taskset)
        # each in turn. The same page, JSON, messages and exit status in any
        # order of the runs, with a directory without results among them, and
        # the same refusal when a later run cannot be read.
        if len(os.sched_getaffinity(0)) < 2:
            self.skipTest("one processor: the runs are read in turn anyway")
        empty = os.path.join(self.tmp, "no-results")
        broken = os.path.join(self.tmp, "broken")
        os.makedirs(empty, exist_ok=True)
        os.makedirs(os.path.join(broken, "results-1.jsonl"), exist_ok=True)
        shutil.copyfile(os.path.join(self.runs[0], "results-0.jsonl"),
                        os.path.join(broken, "results-0.jsonl"))
        r0, r1, r2 = self.runs
        orders = [[r0, r1, r2], [r2, r1, r0], [r1, empty, r2, r0], [r0, r1, broken, r2]]
        for i, order in enumerate(orders):
            outputs = []
            for pin in ([], ["taskset", "-c", "0"]):
                page = os.path.join(self.tmp, "order%d-%d.html" % (i, len(pin)))
                figures = os.path.join(self.tmp, "order%d-%d.json" % (i, len(pin)))
                proc = subprocess.run(pin + [report_bin(), "-fee-pct", str(FEE_PCT), "-o", page,
                                             "-json", figures] + order,
                                      cwd=self.tmp, stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=120)
                written = [read_text(p) if os.path.exists(p) else None for p in (page, figures)]
                outputs.append((proc.returncode, proc.stderr.decode(), written))
            with self.subTest(order=[os.path.basename(d) for d in order]):
                self.assertEqual(outputs[0], outputs[1])
                rc, err, written = outputs[0]
                if broken in order:
                    self.assertEqual(rc, 2)
                    self.assertIn("read %s: Is a directory" % os.path.join(broken, "results-1.jsonl"),
                                  err)
                    self.assertEqual(written, [None, None])
                else:
                    self.assertEqual(rc, 1 if empty in order else 0, err)
                    # The detail is the newest run's whatever the order.
                    self.assertEqual(json.loads(written[1])["latest"], self.doc["latest"])

    def test_runs_read_in_turn_when_no_thread_can_be_had(self):
        # Under a limit on processes (a container's pids limit) no thread can
        # be started: the runs are read in turn, the same bytes. The limit
        # binds only a user other than root, so the report runs as nobody
        # over copies it may read.
        if os.geteuid() != 0 or shutil.which("setpriv") is None or shutil.which("prlimit") is None:
            self.skipTest("needs root, setpriv and prlimit to run as another user")
        work = tempfile.mkdtemp(prefix="corvane-held-out-nproc-")
        try:
            os.chmod(work, 0o777)
            binary = os.path.join(work, "corvane-report")
            shutil.copy(report_bin(), binary)
            runs = []
            for run in self.runs:
                runs.append(os.path.join(work, os.path.basename(run)))
                shutil.copytree(run, runs[-1], ignore=shutil.ignore_patterns("archive*"))
            for root, dirs, files in os.walk(work):
                for name in dirs + files:
                    os.chmod(os.path.join(root, name), 0o755)
            # The leak checker of a sanitizer build needs a thread of its
            # own; the other checks still run.
            env = dict(os.environ)
            env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
            outputs = []
            for limit in ([], ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               "prlimit", "--nproc=1"]):
                page = os.path.join(work, "page%d.html" % len(limit))
                proc = subprocess.run(limit + [binary, "-fee-pct", str(FEE_PCT), "-o", page,
                                               "-json", "-"] + runs,
                                      cwd=work, env=env, stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=120)
                outputs.append((proc.returncode, proc.stderr.decode(), proc.stdout,
                                read_text(page) if os.path.exists(page) else None))
            self.assertEqual(outputs[0][0], 0, outputs[0][1])
            self.assertEqual(outputs[1], outputs[0])
            # One thread to be had: the first run fails, the second is left
            # for the calling thread, the third gets the thread and must not
            # wait for the second once the first has stopped the reading.
            broken = os.path.join(work, "broken")
            os.makedirs(os.path.join(broken, "results-1.jsonl"))
            shutil.copy(os.path.join(runs[0], "results-0.jsonl"), broken)
            os.chmod(broken, 0o755)
            proc = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   "prlimit", "--nproc=2", binary, "-o", "never.html", broken]
                                  + runs, cwd=work, env=env, stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=60)
            self.assertEqual(proc.returncode, 2, proc.stderr)
            self.assertIn(b"Is a directory", proc.stderr)
        finally:
            shutil.rmtree(work, True)

    def test_json_alone_writes_no_page(self):
        # Run where a page would land by default (report.html in the
        # working directory): only the JSON appears.
        here = os.path.join(self.tmp, "alone")
        os.mkdir(here)
        proc = subprocess.run([report_bin(), "-json", "out.json", self.runs[-1]], cwd=here,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(sorted(os.listdir(here)), ["out.json"])
        self.assertEqual(json.loads(read_text(os.path.join(here, "out.json")))["walk_forward"], [])


if __name__ == "__main__":
    unittest.main()
