// Sweeps over time: the history sections of the page. See history_sections.h.

#include "history_sections.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "format.h"
#include "ranking.h"
#include "rounding.h"
#include "schema.h"

namespace corvane {

namespace {

// Bounds that keep the page small however long the history.
constexpr size_t kMaxCellRuns = 60;        // runs drawn as cells per combination
// Caps on the consistency table's rows, the strategy chart's lines, the runs table's rows, each of
// the Up and Down lists, and the names in the never-traded line.
constexpr size_t kMaxConsistencyRows = 200;
constexpr size_t kMaxChartStrategies = 8;
constexpr size_t kMaxRunsTableRows = 400;
constexpr size_t kChangedRows = 10;
constexpr size_t kMaxNeverTradedNames = 30;

// "results/2026-12-17" -> "2026-12-17" (a trailing slash ignored).
std::string lastComponent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // After trailing slashes are dropped, a path without a slash is returned whole and "/" stays
  // "/". For example, "results/x/" gives "x".
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}


// The same cell as in the other sections: two signed decimals, with roiClass(v) added to the
// numeric class.
std::string roiTd(double v) {
  return "<td class=\"n " + roiClass(v) + "\">" + formatSigned(v, 2) + "</td>";
}

// Strategy shortened to kCellNameBytes bytes, interval to 12, threshold in its shortest form. The
// result is not escaped here; callers pass it through escapeHTML.
std::string comboName(const ComboKey& k) {
  return shortenText(k.Strategy, kCellNameBytes) + " · " + shortenText(k.Interval, 12) + " · " +
         formatShortest(k.Threshold);
}

// A number for an SVG attribute: one decimal at most.
std::string px(double v) {
  // Any comma is removed so the number stays valid in an SVG attribute. A trailing ".0" is then
  // dropped, so 12.0 gives "12" and 0.0 gives "0".
  std::string s = formatFixed(v, 1);
  s.erase(std::remove(s.begin(), s.end(), ','), s.end());
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}

// "40 → 30 symbols", the flag of a change of universe.
std::string universeText(const UniverseChange& c) {
  return formatCount(c.Before) + " → " + formatCount(c.After) + " symbols";
}

// One row spanning all the table's columns, placed between the two runs whose symbol counts
// differ.
std::string universeRow(const UniverseChange& c, int columns) {
  return "<tr class=\"universe\"><td colspan=\"" + std::to_string(columns) +
         "\">Universe changed: " + universeText(c) + "</td></tr>";
}

// After the label of a run whose completeness cannot be shown: the mark
// and, as its title, why.
std::string incompleteMark(const RunPoint& p) {
  // Runs with an empty Incomplete text get no mark. The reason is cut to 300 bytes and escaped
  // into the title.
  if (p.Incomplete.empty()) return "";
  return " <b class=\"incomplete\" title=\"" + escapeHTML(shortenText(p.Incomplete, 300)) +
         "\">incomplete</b>";
}

// Lists every run, newest first, up to kMaxRunsTableRows (400). Older runs are only counted in the
// note under the table.
std::string runsTable(const std::vector<RunPoint>& runs) {
  std::string out =
      "<section id=\"runs\"><h2>Runs</h2><p class=\"note\">Newest first; each run is labelled "
      "by its earliest run stamp. ROI per result line (one symbol, one combination) compares "
      "runs over different symbols; the sum grows with their number, whose changes are marked "
      "between the runs.</p>"
      "<div class=\"scroll\"><table class=\"runs\"><thead><tr><th>Run</th><th>From</th>"
      "<th class=\"n\">Symbols</th><th class=\"n\">Series</th><th class=\"n\">Failed series</th>"
      "<th class=\"n\">Trades</th><th class=\"n\">Win rate</th>"
      "<th class=\"n\">ROI per result line %</th><th class=\"n\">Sum of realized ROI %</th>"
      "</tr></thead><tbody>";
  const std::vector<UniverseChange> changes = universeChanges(runs);
  size_t shown = 0;
  for (auto it = runs.rbegin(); it != runs.rend() && shown < kMaxRunsTableRows; ++it, ++shown) {
    const RunPoint& p = *it;
    // The forward index of the reverse iterator's run. For example, with 5 runs, rbegin gives
    // index 4.
    const size_t index = static_cast<size_t>(runs.rend() - it) - 1;
    // A change at run index + 1 sits between that newer run, printed just above, and this one. The
    // newest row has nothing above it, so no change row precedes it.
    if (shown > 0) {
      for (const UniverseChange& c : changes) {
        if (c.Run == index + 1) out += universeRow(c, 9);
      }
    }
    out += "<tr data-run=\"" + cellName(p.Label) + "\"><td>" + cellName(p.Label) +
           incompleteMark(p) + "</td><td><code title=\"" + escapeHTML(shortenText(p.Source, 300)) +
           "\">" + cellName(lastComponent(p.Source)) + "</code></td><td class=\"n\">" +
           formatCount(p.Symbols) + "</td><td class=\"n\">" + formatCount(p.Series) +
           "</td><td class=\"n\">" + formatCount(p.FailedSeries) + "</td><td class=\"n\">" +
           formatCount(p.Trades) + "</td><td class=\"n\">" +
           (p.Trades > 0 ? formatPercent(static_cast<double>(p.Wins) /
                                             static_cast<double>(p.Trades),
                                         1)
                         : "–") +
           "</td>" + roiTd(p.MeanROI) + "<td class=\"n " + roiClass(p.ROI) + "\" data-roi=\"" +
           formatShortest(p.ROI) +
           "\">" + formatSigned(p.ROI, 2) + "</td></tr>";
  }
  out += "</tbody></table></div>";
  // The count matches the rows the loop stopped before.
  if (runs.size() > kMaxRunsTableRows) {
    out += "<p class=\"note\">… and " +
           formatCount(static_cast<int64_t>(runs.size() - kMaxRunsTableRows)) +
           " older runs not listed.</p>";
  }
  return out + "</section>";
}

// Eight colours, used modulo their count. chartStrategies caps the lines at 8, so each line gets
// its own colour.
const char* const kLineColours[] = {"#1f5fa8", "#c4612f", "#3b8c4a", "#8e44ad",
                                    "#b8860b", "#2c8c99", "#a83262", "#59636e"};

// The strategies of the chart: the grid's, then others by name, at most
// kMaxChartStrategies.
std::vector<std::string> chartStrategies(const std::vector<RunPoint>& runs) {
  // Every strategy with a per-trade figure in any run: first those in `strategies`, in that list's
  // order, then the others in the set's sorted name order, with the whole list cut to 8.
  std::set<std::string> all;
  for (const RunPoint& p : runs) {
    for (const auto& [s, roi] : p.StrategyPerTrade) all.insert(s);
  }
  std::vector<std::string> out;
  for (std::string_view s : strategies) {
    if (all.count(std::string(s))) out.emplace_back(s);
  }
  for (const std::string& s : all) {
    if (std::find(strategies.begin(), strategies.end(), s) == strategies.end()) out.push_back(s);
  }
  if (out.size() > kMaxChartStrategies) out.resize(kMaxChartStrategies);
  return out;
}

std::string strategyChart(const std::vector<RunPoint>& runs) {
  const std::vector<std::string> lines = chartStrategies(runs);
  // Layout units. The plot is 760 − 64 − 16 = 680 wide and 300 − 16 − 40 = 244 high.
  constexpr double width = 760, height = 300, left = 64, right = 16, top = 16, bottom = 40;
  const double plotW = width - left - right;
  const double plotH = height - top - bottom;
  // lo and hi start at 0 so the range always includes 0. A flat range is widened to 1 below so yAt
  // never divides by zero.
  double lo = 0, hi = 0;
  for (const RunPoint& p : runs) {
    for (const std::string& s : lines) {
      auto it = p.StrategyPerTrade.find(s);
      if (it == p.StrategyPerTrade.end()) continue;
      lo = std::min(lo, it->second);
      hi = std::max(hi, it->second);
    }
  }
  if (hi - lo <= 0) hi = lo + 1;
  // Round ticks: 1, 2, 2.5 or 5 times a power of ten, the range widened to
  // whole steps.
  const double rough = (hi - lo) / 4;
  // The tick step is a quarter of the span rounded up to 1, 2, 2.5, 5 or 10 times a power of ten,
  // and lo and hi are widened to whole steps. For example, values from 0 to 0.37 give rough
  // 0.0925, power 0.01, f 9.25, so a step of 0.1, hi = 0.4, 4 steps and 1 decimal.
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  const double f = rough / power;
  const double step = (f <= 1 ? 1 : f <= 2 ? 2 : f <= 2.5 ? 2.5 : f <= 5 ? 5 : 10) * power;
  lo = std::floor(lo / step) * step;
  hi = std::ceil(hi / step) * step;
  // lround absorbs floating error in (hi − lo) / step.
  const int ticks = static_cast<int>(std::lround((hi - lo) / step));
  const int decimals = step >= 1 ? 0 : step >= 0.1 ? 1 : 2;
  const double n = static_cast<double>(runs.size());
  // A single run is centred. Otherwise runs are spread from the left edge to the right edge by
  // index.
  const auto xAt = [&](size_t i) {
    return left + (n > 1 ? plotW * static_cast<double>(i) / (n - 1) : plotW / 2);
  };
  const auto yAt = [&](double v) { return top + plotH - plotH * (v - lo) / (hi - lo); };

  std::string out =
      "<svg class=\"history-chart\" width=\"" + px(width) + "\" height=\"" + px(height) +
      "\" viewBox=\"0 0 " + px(width) + " " + px(height) +
      "\" role=\"img\" aria-label=\"realized ROI per trade per run for each strategy\">";
  // At most 13 grid lines with their labels.
  for (int k = 0; k <= ticks && k <= 12; k++) {
    const double v = lo + step * k;
    const double y = yAt(v);
    out += "<line x1=\"" + px(left) + "\" x2=\"" + px(left + plotW) + "\" y1=\"" + px(y) +
           "\" y2=\"" + px(y) + "\" class=\"grid\"/><text x=\"" + px(left - 6) + "\" y=\"" +
           px(y + 4) + "\" class=\"axis-label\" text-anchor=\"end\">" +
           formatSigned(v, decimals) + "</text>";
  }
  // The zero line is drawn only when 0 lies strictly inside the range; otherwise it coincides with
  // the bottom or top grid line.
  if (lo < 0 && hi > 0) {
    out += "<line x1=\"" + px(left) + "\" x2=\"" + px(left + plotW) + "\" y1=\"" + px(yAt(0)) +
           "\" y2=\"" + px(yAt(0)) + "\" class=\"zero\"/>";
  }
  // The first and the last run's labels under the axis.
  out += "<text x=\"" + px(xAt(0)) + "\" y=\"" + px(height - 14) +
         "\" class=\"axis-label\" text-anchor=\"start\">" + cellName(runs.front().Label) + "</text>";
  out += "<text x=\"" + px(xAt(runs.size() - 1)) + "\" y=\"" + px(height - 14) +
         "\" class=\"axis-label\" text-anchor=\"end\">" + cellName(runs.back().Label) + "</text>";
  for (size_t k = 0; k < lines.size(); k++) {
    const std::string colour = kLineColours[k % std::size(kLineColours)];
    std::string points;
    std::string dots;
    for (size_t i = 0; i < runs.size(); i++) {
      // A run where the strategy did not trade has no point: the line
      // joins the runs where it did.
      auto it = runs[i].StrategyPerTrade.find(lines[k]);
      if (it == runs[i].StrategyPerTrade.end()) continue;
      const std::string xy = px(xAt(i)) + "," + px(yAt(it->second));
      points += (points.empty() ? "" : " ") + xy;
      // Hover dots are drawn only for up to kMaxCellRuns runs, keeping long histories small. The
      // polyline itself always covers every run.
      if (runs.size() <= kMaxCellRuns) {
        dots += "<circle cx=\"" + px(xAt(i)) + "\" cy=\"" + px(yAt(it->second)) +
                "\" r=\"3.5\" fill=\"" + colour + "\"><title>" +
                cellName(lines[k]) + " · " + cellName(runs[i].Label) + ": " +
                formatSigned(it->second, 2) + " per trade</title></circle>";
      }
    }
    out += "<polyline class=\"strategy-line\" data-strategy=\"" + cellName(lines[k]) +
           "\" fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"2\" points=\"" + points +
           "\"/>" + dots;
  }
  out += "</svg><div class=\"chart-legend\">";
  for (size_t k = 0; k < lines.size(); k++) {
    out += "<span><i style=\"background:" +
           std::string(kLineColours[k % std::size(kLineColours)]) + "\"></i>" + cellName(lines[k]) +
           "</span>";
  }
  return out + "</div>";
}

// The combinations that never traded in any run, folded into one line.
std::string neverTradedHTML(const std::vector<ComboKey>& keys) {
  if (keys.empty()) return "";
  std::vector<ComboKey> sorted = keys;
  std::sort(sorted.begin(), sorted.end(), comboGridLess);
  std::string names;
  for (size_t i = 0; i < sorted.size() && i < kMaxNeverTradedNames; i++) {
    names += (i > 0 ? ", " : "") + escapeHTML(comboName(sorted[i]));
  }
  if (sorted.size() > kMaxNeverTradedNames) names += ", …";
  const int64_t n = static_cast<int64_t>(sorted.size());
  return "<p class=\"note never-traded\" data-never-traded=\"" + std::to_string(n) + "\">" +
         formatCount(n) + (n == 1 ? " combination" : " combinations") +
         " never traded in any run: " + names + ".</p>";
}

// The thresholds of the combination's row in the latest run that ranks it
// ("0.05 = 0.1"), else its own.
std::string thresholdsOf(const std::vector<RunPoint>& runs, const ComboKey& key) {
  // Newest run first; the first run whose row has a non-empty Thresholds text gives it. Otherwise
  // the key's own threshold is shown.
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    auto point = it->Combos.find(key);
    if (point != it->Combos.end() && !point->second.Thresholds.empty()) {
      return escapeHTML(point->second.Thresholds);
    }
  }
  return formatShortest(key.Threshold);
}

// Histories with no trade in any run go to the never-traded line; the rest keep comboHistories'
// order. Cells are drawn only for the last kMaxCellRuns runs, starting at firstRun.
std::string consistencyTable(const std::vector<RunPoint>& runs) {
  std::vector<ComboHistory> rows;
  std::vector<ComboKey> neverTraded;
  for (ComboHistory& h : comboHistories(runs)) {
    if (h.Trades == 0) {
      neverTraded.push_back(h.Key);
    } else {
      rows.push_back(std::move(h));
    }
  }
  const size_t firstRun = runs.size() > kMaxCellRuns ? runs.size() - kMaxCellRuns : 0;
  // The colour scale's end is the largest |ROI| over the drawn runs only. When that is 0 it
  // becomes 1, so v / maxAbs is defined and stays within [−1, 1].
  double maxAbs = 0;
  for (size_t i = firstRun; i < runs.size(); i++) {
    for (const auto& [key, point] : runs[i].Combos) maxAbs = std::max(maxAbs, std::fabs(point.ROI));
  }
  if (maxAbs == 0) maxAbs = 1;
  std::string out =
      "<section id=\"consistency\"><h2>Combinations across runs</h2><p class=\"note\">One cell "
      "per run, oldest on the left, coloured by the combination's mean realized ROI per trade "
      "in that run (Σ ROI ÷ Σ trades over its symbols, as in the ranking; scale centred on 0, ±" +
      formatFixed(maxAbs, 2) +
      " at the ends). A run is profitable when that mean is above 0. Mean: weighted by trades "
      "(Σ ROI ÷ Σ trades) over the runs in which its row could be judged (over all its runs "
      "when none). Rows judged in fewer than half of the runs come last, marked; the others "
      "are ordered by the number of profitable runs, then the worst run, then the mean, so "
      "that a combination that wins every run stands above one that won big once. Rank: its row's place in the run's "
      "ranking (rows that can be judged first, thresholds with the same lines and trades "
      "merged: one row, named by its first threshold), so rank now is its # in the ranking "
      "below.</p>";
  if (firstRun > 0) {
    out += "<p class=\"note\">Cells for the last " + formatCount(kMaxCellRuns) +
           " runs; the figures count all " + formatCount(static_cast<int64_t>(runs.size())) +
           ".</p>";
  }
  out +=
      "<div class=\"scroll\"><table class=\"consistency\"><thead><tr><th>Strategy</th>"
      "<th>Interval</th><th class=\"n\">Threshold</th><th>Runs</th>"
      "<th class=\"n\">Profitable</th><th class=\"n\">Mean ROI per trade (judged runs)</th>"
      "<th class=\"n\">Worst ROI per trade</th><th class=\"n\">Rank now</th>"
      "<th class=\"n\">Mean rank</th></tr></thead><tbody>";
  for (size_t r = 0; r < rows.size() && r < kMaxConsistencyRows; r++) {
    const ComboHistory& h = rows[r];
    std::string cells;
    for (size_t i = firstRun; i < runs.size(); i++) {
      auto it = runs[i].Combos.find(h.Key);
      // A run without lines for this combination gets a dashed, uncoloured cell, so every row
      // keeps one cell per run.
      if (it == runs[i].Combos.end()) {
        cells += "<i class=\"absent\" title=\"" + cellName(runs[i].Label) + ": no lines\"></i>";
        continue;
      }
      const double v = it->second.ROI;
      cells += "<i style=\"background:" + hexColour(divergingColour(v / maxAbs)) +
               "\" title=\"" + cellName(runs[i].Label) + ": " + formatSigned(v, 2) + "%\"></i>";
    }
    const std::string rarely =
        h.RarelyJudged ? " <span class=\"tag\">judged in " + formatCount(h.JudgedRuns) + " of " +
                             formatCount(static_cast<int64_t>(runs.size())) + " runs</span>"
                       : "";
    out += std::string(h.RarelyJudged ? "<tr class=\"rarely\">" : "<tr>") + "<td>" +
           cellName(h.Key.Strategy) + rarely + "</td><td>" + cellName(h.Key.Interval) +
           "</td><td class=\"n\">" + thresholdsOf(runs, h.Key) +
           "</td><td class=\"cells\">" + cells + "</td><td class=\"n\" data-profitable=\"" +
           std::to_string(h.Profitable) + "\">" + formatCount(h.Profitable) + " of " +
           formatCount(h.Runs) + "</td>" + roiTd(h.Mean) + roiTd(h.Worst) + "<td class=\"n\">" +
           (h.LatestRank > 0 ? formatCount(h.LatestRank) : "–") + "</td><td class=\"n\">" +
           (h.MeanRank > 0 ? formatFixed(h.MeanRank, 1) : "–") + "</td></tr>";
  }
  out += "</tbody></table></div>";
  if (rows.size() > kMaxConsistencyRows) {
    out += "<p class=\"note\">… and " +
           formatCount(static_cast<int64_t>(rows.size() - kMaxConsistencyRows)) +
           " less consistent combinations not listed.</p>";
  }
  return out + neverTradedHTML(neverTraded) + "</section>";
}

// rows holds only keys present in both runs (changesHTML builds it that way), so .at() finds each
// one.
std::string changesTable(const std::vector<std::pair<double, ComboKey>>& rows,
                         const RunPoint& before, const RunPoint& now) {
  std::string out =
      "<table><thead><tr><th>Combination</th><th class=\"n\">Before</th><th class=\"n\">Now</th>"
      "<th class=\"n\">Change</th></tr></thead><tbody>";
  for (const auto& [delta, key] : rows) {
    out += "<tr><td>" + escapeHTML(comboName(key)) + "</td>" + roiTd(before.Combos.at(key).ROI) +
           roiTd(now.Combos.at(key).ROI) + roiTd(delta) + "</tr>";
  }
  return out + "</tbody></table>";
}

// Needs at least two runs; historyHTML calls it only then. Moves are compared only for
// combinations present in both the last and the second-to-last run.
std::string changesHTML(const std::vector<RunPoint>& runs) {
  const RunPoint& now = runs.back();
  const RunPoint& before = runs[runs.size() - 2];
  std::vector<std::pair<double, ComboKey>> moved;
  for (const auto& [key, point] : now.Combos) {
    auto it = before.Combos.find(key);
    // The difference goes through round2, so the sign split and the zero test below act on the
    // rounded value.
    if (it != before.Combos.end()) moved.emplace_back(round2(point.ROI - it->second.ROI), key);
  }
  std::vector<std::pair<double, ComboKey>> up, down;
  // Positive moves go Up, all others to Down, from which the zeros are removed after sorting. Up
  // is ordered largest rise first, Down largest fall first, and ties follow comboGridLess.
  for (const auto& m : moved) (m.first > 0 ? up : down).push_back(m);
  std::sort(up.begin(), up.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : comboGridLess(a.second, b.second);
  });
  std::sort(down.begin(), down.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : comboGridLess(a.second, b.second);
  });
  down.erase(std::remove_if(down.begin(), down.end(), [](const auto& m) { return m.first == 0; }),
             down.end());
  // Each list is cut to kChangedRows (10) after sorting, so the biggest moves are the ones kept.
  if (up.size() > kChangedRows) up.resize(kChangedRows);
  if (down.size() > kChangedRows) down.resize(kChangedRows);
  std::string out = "<section id=\"changes\"><h2>Since the previous run</h2><p class=\"note\">" +
                    cellName(before.Label) + " → " + cellName(now.Label) +
                    ": the combinations whose mean realized ROI per trade moved most.</p>";
  // When the symbol count differs, the note's change carries the later run's index, as
  // universeChanges does.
  if (before.Symbols != now.Symbols) {
    out += "<p class=\"note universe\">Universe changed: " +
           universeText(UniverseChange{runs.size() - 1, before.Symbols, now.Symbols}) +
           "; the figures are per trade.</p>";
  }
  if (up.empty() && down.empty()) {
    return out + "<p class=\"note\">No combination of both runs moved.</p></section>";
  }
  out += "<div class=\"two\"><div><h3>Up</h3>" + changesTable(up, before, now) +
         "</div><div><h3>Down</h3>" + changesTable(down, before, now) + "</div></div>";
  return out + "</section>";
}

}  // namespace

const char* const kHistoryStyle = R"css(
.scroll{overflow-x:auto;max-width:100%}
svg.history-chart{max-width:100%;height:auto}
.chart-legend{display:flex;flex-wrap:wrap;gap:6px 16px;font-size:12px;margin:6px 0 0}
.chart-legend i{display:inline-block;width:14px;height:4px;margin-right:6px;vertical-align:middle}
td.cells{white-space:nowrap;line-height:0}
td.cells i{display:inline-block;width:10px;height:16px;margin-right:1px;border-radius:2px}
td.cells i.absent{background:#fff;outline:1px dashed #d0d7de;outline-offset:-1px}
table.runs td,table.runs code{white-space:nowrap;word-break:normal}
tr.universe td{background:#fff4e5;color:#7a4b00;font-size:12px;padding:2px 8px}
p.universe{color:#7a4b00}
b.incomplete{color:#b42318;font-size:12px}
)css";

// The runs table covers every run, but the chart, the consistency table and the changes use only
// completeRuns(all). Those need two or more complete runs, which also gives strategyChart its
// front and back labels.
std::string historyHTML(const std::vector<RunPoint>& all) {
  // Every run is listed; only the complete ones are compared.
  std::string out = runsTable(all);
  const std::vector<RunPoint> runs = completeRuns(all);
  if (runs.size() < 2) {
    return out + "<p class=\"note\">Fewer than two complete runs: nothing to compare across "
                 "runs.</p>";
  }
  out +=
      "<section id=\"strategies\"><h2>Realized ROI per trade per run by strategy</h2><p "
      "class=\"note\">Each strategy's realized ROI per trade (Σ ROI ÷ Σ trades over its "
      "combinations and symbols), oldest run on the left; a run in which it did not trade has "
      "no point.</p>" +
      strategyChart(runs) + "</section>";
  out += consistencyTable(runs);
  out += changesHTML(runs);
  return out;
}

}  // namespace corvane
