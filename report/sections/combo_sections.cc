// The sections of the ranked combinations. See combo_sections.h.

#include "combo_sections.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "charts.h"
#include "equity_chart.h"
#include "exact_sum.h"
#include "format.h"
#include "verdict_html.h"

namespace corvane {

namespace {

// The target bin count handed to binValues for the ROI histogram; by the rule in charts.h, the
// result has about 20 bins and never more than 80.
constexpr int kHistogramBins = 20;


// The content goes into the cell as given, so callers pass formatted numbers or text already
// passed through cellName or escapeHTML. The default class "n" is the one every numeric header of
// these tables uses.
std::string td(const std::string& content, const std::string& cls = "n") {
  return "<td class=\"" + cls + "\">" + content + "</td>";
}

// Two signed decimals, with roiClass(v) added to the numeric class so the cell's class follows the
// value.
std::string roiTd(double v) { return td(formatSigned(v, 2), "n " + roiClass(v)); }

// Wins over trades as a percentage with one decimal, for example 3 of 8 gives formatPercent(0.375,
// 1). With no trades the cell shows a dash instead, which also avoids dividing by zero.
std::string rateTd(int64_t wins, int64_t trades) {
  return td(trades > 0 ? formatPercent(static_cast<double>(wins) / static_cast<double>(trades), 1)
                       : "–");
}

// Five cells, in the order of symbolTable's header. The symbol's name becomes a link only when a
// ChartAnchor callback is set and it returns a non-empty anchor.
std::string symbolRow(const SymbolRow& s, const ComboKey& key, const SectionsInput& in) {
  std::string name = cellName(s.InstID);
  // ChartAnchor is a std::function that may be empty, and calling an empty one throws, so it is
  // tested first.
  const std::string chart = in.ChartAnchor ? in.ChartAnchor(key, s.InstID) : "";
  if (!chart.empty()) name = "<a href=\"#" + escapeHTML(chart) + "\">" + name + "</a>";
  return "<tr><td>" + name + "</td>" + td(formatCount(s.Trades)) + rateTd(s.Wins, s.Trades) +
         roiTd(s.ROI) + td(formatFixed(s.MaxDrawdownPct, 2)) + "</tr>";
}

// The symbols with trades, in the model's order (by realized ROI), cut to
// the first and last rows when long; the symbols without a trade follow in
// one line under the table, since their zeros say nothing about it.
std::string symbolTable(const ComboFigures& c, const SectionsInput& in) {
  // The drawdown column's heading depends on whether the figures came with a trades file.
  const bool fromTrades = in.Figures->HasTradesFile;
  std::string out =
      "<h3>Per symbol</h3><div class=\"scroll\"><table class=\"fit\"><thead><tr><th>Symbol</th>"
      "<th class=\"n\">Trades</th><th class=\"n\">Win rate</th><th class=\"n\">Realized ROI %</th>"
      "<th class=\"n\">" +
      std::string(fromTrades ? "Symbol drawdown from 0 %" : "Symbol drawdown after the first gain %") +
      "</th></tr></thead><tbody>";
  // Pointers into c.Symbols. They stay valid only while c lives, which covers this call.
  std::vector<const SymbolRow*> traded;
  std::string idle;
  int64_t idleCount = 0;
  for (const SymbolRow& s : c.Symbols) {
    if (s.Trades > 0) {
      traded.push_back(&s);
    } else {
      // The post-increment puts ", " before every idle name except the first.
      idle += std::string(idleCount++ > 0 ? ", " : "") + cellName(s.InstID);
    }
  }
  const size_t n = traded.size();
  // The table is cut only above kTopSymbolRows + kBottomSymbolRows (35) traded symbols; exactly 35
  // are all listed.
  const bool cut = n > kTopSymbolRows + kBottomSymbolRows;
  for (size_t i = 0; i < n; i++) {
    // At the first hidden row, the note row is written and i jumps to the first of the bottom
    // rows, which the line below then prints. For example, with 50 traded symbols, rows 0–24 are
    // printed, then "… 15 symbols between", then rows 40–49.
    if (cut && i == kTopSymbolRows) {
      const size_t hidden = n - kTopSymbolRows - kBottomSymbolRows;
      out += "<tr><td colspan=\"5\" class=\"more\">… " +
             formatCount(static_cast<int64_t>(hidden)) + " symbols between not listed</td></tr>";
      i = n - kBottomSymbolRows;
    }
    out += symbolRow(*traded[i], c.Key, in);
  }
  out += "</tbody></table></div>";
  // Symbols without a trade are left out of the table and listed here, singular or plural by their
  // count.
  if (idleCount > 0) {
    out += "<p class=\"note\">" + formatCount(idleCount) +
           (idleCount == 1 ? " symbol" : " symbols") + " without a trade: " + idle + "</p>";
  }
  return out;
}

// The zero-trades row fills the seven figure columns with one dash, so no mean or median is shown
// over an empty set.
std::string sideRow(const char* name, const SideFigures& f) {
  if (f.Trades == 0) return "<tr><td>" + std::string(name) + "</td>" + td("0") +
                            "<td class=\"n\" colspan=\"7\">–</td></tr>";
  return "<tr><td>" + std::string(name) + "</td>" + td(formatCount(f.Trades)) +
         rateTd(f.Wins, f.Trades) + roiTd(f.MeanROI) + td(formatFixed(f.MeanHoldBars, 1)) +
         td(formatFixed(f.MedianHoldBars, 1)) + td(formatCount(f.MaxHoldBars)) +
         roiTd(f.MeanMFE) + roiTd(f.MeanMAE) + "</tr>";
}

// Long and Short always get a row, even with no trades. The "Other side" row appears only when
// such trades exist.
std::string sidesTable(const std::vector<SectionTrade>& trades) {
  std::string out =
      "<h3>Long and short</h3><p class=\"note\">Hold bars: bars from entry to exit. MFE and MAE: "
      "the best and the worst ROI the open trade reached (% of margin, before costs), means "
      "over the trades.</p><div class=\"scroll\"><table class=\"fit\"><thead><tr><th>Side</th>"
      "<th class=\"n\">Trades</th><th class=\"n\">Win rate</th><th class=\"n\">Mean ROI %</th>"
      "<th class=\"n\">Mean hold bars</th><th class=\"n\">Median hold bars</th>"
      "<th class=\"n\">Longest hold</th><th class=\"n\">Mean MFE %</th>"
      "<th class=\"n\">Mean MAE %</th></tr></thead><tbody>";
  out += sideRow("Long", sideFigures(trades, TradeSide::Long));
  out += sideRow("Short", sideFigures(trades, TradeSide::Short));
  const SideFigures other = sideFigures(trades, TradeSide::Other);
  if (other.Trades > 0) out += sideRow("Other side", other);
  return out + "</tbody></table></div>";
}

// One pass collects each trade's ROI for the histogram and tallies count and ROI per exit reason.
// t.Reason indexes all.Reasons, except kOtherReason, whose trades go to the single `others` tally.
// comboSection calls this only with a non-empty list, which the e.Points.back() read below relies
// on.
std::string tradeCharts(const std::vector<SectionTrade>& trades, const ComboTrades& all) {
  std::vector<double> rois;
  rois.reserve(trades.size());
  std::map<std::string, ExitReasonTally> reasons;
  ExitReasonTally others;
  for (const SectionTrade& t : trades) {
    rois.push_back(t.ROI);
    // operator[] creates a zeroed tally the first time a reason name is met. addTerm then adds the
    // trade's ROI into that tally's sum.
    ExitReasonTally& r = t.Reason == kOtherReason ? others : reasons[all.Reasons[t.Reason]];
    r.Count++;
    addTerm(r.ROI, t.ROI);
  }
  const Histogram h = binValues(rois, kHistogramBins);
  const EquityCurve e = equityCurve(trades);
  const int64_t n = static_cast<int64_t>(trades.size());
  return "<div class=\"two\"><div><h3>Equity curve</h3><p class=\"note\">Realized ROI summed "
         "over the " +
         formatCount(n) +
         " trades of all its symbols in order of exit time (ties: by symbol, then entry "
         "time); below, the fall from the running peak (the equity-curve drawdown, not the "
         "symbols' own). Deepest equity-curve drawdown " +
         formatFixed(e.MaxDrawdown, 2) + " ROI points, ending at " +
         formatSigned(e.Points.back(), 2) + ".</p>" + equitySVG(e) +
         "</div><div><h3>Distribution of trade ROI</h3><p class=\"note\">Bins of " +
         formatShortest(h.Width) + " ROI points.</p>" + roiHistogramSVG(h) +
         "<h3>Exit reasons</h3>" + exitReasonsSVG(reasons, others, n) + "</div></div>" +
         sidesTable(trades);
}

// The rank comes from c's position in v.Ranked, so c must be an element of that vector, as
// SectionsInput::Combos requires. For example, Ranked[0] gives rank 1. `slot` is c's index in
// in.Combos and selects its trades in in.Trades.
std::string comboSection(const ComboFigures& c, size_t slot, const SectionsInput& in) {
  const Verdict& v = *in.Figures;
  const int64_t rank = static_cast<int64_t>(&c - v.Ranked.data()) + 1;
  std::string out = "<section class=\"combo\" id=\"" + escapeHTML(c.Anchor) + "\"><h2>" +
                    escapeHTML(c.Name) + "</h2><p class=\"note\">";
  out += "Rank " + formatCount(rank) + " of " + formatCount(v.Compared) +
         " · " + formatCount(c.Trades) + " trades on " + formatCount(c.SymbolsWithTrades) +
         " symbols · ROI " + escapeHTML(roiBasisText(v)) +
         " · <a href=\"#combos\">back to the ranking</a></p>";
  // ChartsLine is optional; an empty function adds nothing.
  if (in.ChartsLine) out += in.ChartsLine(c.Key);
  out += symbolTable(c, in);
  // Without a trades file, the section holds only the header and the per-symbol table, plus a note
  // naming the -trades option.
  if (in.Trades == nullptr) {
    return out +
           "<p class=\"note\">The distribution of its trades, its exit reasons, long and short "
           "and its equity curve need the trades file (-trades).</p></section>";
  }
  // A slot with no matching trades section closes the section without a trade part.
  if (slot >= in.Trades->Trades.size()) return out + "</section>";
  const std::vector<SectionTrade>& trades = in.Trades->Trades[slot];
  // A combination with no trades in the trades file gets a note instead of charts, so tradeCharts
  // never sees an empty list.
  if (trades.empty()) {
    return out + "<p class=\"note\">The trades files hold no trade of this combination with "
                 "its times, hold bars, MFE and MAE.</p></section>";
  }
  return out + tradeCharts(trades, *in.Trades) + "</section>";
}

}  // namespace

// Styles for classes written by this file (td.more) and by equitySVG (equity-line, drawdown,
// dd-mark).
const char* const kSectionsStyle = R"css(
svg.equity{max-width:100%;height:auto}
.equity-line{stroke:#1f5fa8;stroke-width:1.5}
.drawdown{fill:#d9705a;opacity:.75}
.dd-mark{fill:#b42318}
td.more{color:var(--muted);font-style:italic}
section.combo td:first-child{white-space:nowrap}
)css";

// Returns the first combination in `combos` that matches key, either by the exact key or by
// holding key.Threshold in its Thresholds list with the same strategy and interval. A threshold
// merged into another row's line therefore links to that row's section. Thresholds are compared
// with ==, and the result is "" when nothing matches.
std::string sectionAnchor(const std::vector<const ComboFigures*>& combos, const ComboKey& key) {
  for (const ComboFigures* c : combos) {
    if (c->Key == key) return c->Anchor;
    for (double t : c->Thresholds) {
      if (t == key.Threshold && c->Key.Strategy == key.Strategy &&
          c->Key.Interval == key.Interval) {
        return c->Anchor;
      }
    }
  }
  return "";
}

// Without Figures there is nothing to rank, so the page gets no sections. The index i is also the
// slot into in.Trades->Trades, which shares Combos' order.
std::string comboSectionsHTML(const SectionsInput& in) {
  if (in.Figures == nullptr) return "";
  std::string out;
  for (size_t i = 0; i < in.Combos.size(); i++) out += comboSection(*in.Combos[i], i, in);
  return out;
}

}  // namespace corvane
