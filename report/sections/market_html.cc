// The market over the window of the run on the page. See market_html.h.

#include "market_html.h"

#include <algorithm>
#include <vector>

#include "format.h"

namespace corvane {

namespace {

// Bold signed move to two decimals with class "pos" above zero, "neg" below zero and no class at
// exactly zero, so a flat market is not coloured.
std::string moveHTML(double roi) {
  const char* cls = roi > 0 ? "pos" : roi < 0 ? "neg" : "";
  return "<b class=\"" + std::string(cls) + "\">" + formatSigned(roi, 2) + "</b>";
}

// Risers over symbols with a move, e.g. Rose 7 and Symbols 12 give "7 of 12".
std::string roseText(const IntervalMove& m) {
  return formatCount(m.Rose) + " of " + formatCount(m.Symbols);
}

}  // namespace

std::string marketLineHTML(const MarketMoves* market, const Verdict& v) {
  if (market == nullptr) {
    return "<p class=\"note\" id=\"market-line\">How the market itself moved over the window "
           "(holding each symbol from the first candle to the last) needs the run's archive: "
           "<a href=\"#charts-how\">how to get one</a>.</p>";
  }
  // Only the first ranked entry is looked at: when it is flagged TooFew the line is empty, even if
  // a later entry could be judged.
  if (v.Ranked.empty() || v.Ranked.front().TooFew) return "";
  const std::string& interval = v.Ranked.front().Key.Interval;
  // The first interval entry that matches the leading combination's interval and has at least one
  // symbol is used; entries with zero symbols are skipped, and with no match the line is "".
  for (const IntervalMove& m : market->Intervals) {
    if (m.Interval != interval || m.Symbols == 0) continue;
    return "<p class=\"note\" id=\"market-line\">The market over the same window (" +
           cellName(interval) + "): holding each symbol long from the first candle's close to "
           "the last made " + moveHTML(m.MedianROI) + " for the median symbol; " + roseText(m) +
           " symbols rose (<a href=\"#market\">each interval</a>).</p>";
  }
  return "";
}

// True only with an archive and at least one interval holding a symbol, so the section is never
// drawn as an empty table.
bool hasMarketSection(const MarketMoves* market) {
  return market != nullptr && std::any_of(market->Intervals.begin(), market->Intervals.end(),
                                          [](const IntervalMove& m) { return m.Symbols > 0; });
}

std::string marketSectionHTML(const MarketMoves* market) {
  if (!hasMarketSection(market)) return "";
  // Pointers into market->Intervals, used only within this call.
  std::vector<const IntervalMove*> rows;
  for (const IntervalMove& m : market->Intervals) {
    if (m.Symbols > 0) rows.push_back(&m);
  }
  if (rows.empty()) return "";
  // Shortest interval first; intervals of unknown length after, by name.
  std::stable_sort(rows.begin(), rows.end(), [](const IntervalMove* a, const IntervalMove* b) {
    const int64_t ma = intervalMinutes(a->Interval), mb = intervalMinutes(b->Interval);
    // When exactly one length is 0 (unknown), a sorts first only if b is the unknown one; two
    // unknowns compare equal and stable_sort keeps their order in market->Intervals, e.g. lengths
    // 60, 0, 5 come out as 5, 60, 0.
    if ((ma == 0) != (mb == 0)) return mb == 0;
    return ma < mb;
  });
  std::string out =
      "<section id=\"market\"><h2>The market over each window</h2><p class=\"note\">What "
      "holding each symbol long would have made over the candles the sweep tested: the move "
      "from the first candle's close to the last candle's close of each series in the run's "
      "archive, in ROI points at leverage 5 ((last ÷ first − 1) × 100 × 5, before costs), "
      "the median over the symbols, and how many rose. A combination's mean per trade is "
      "worth more where the market did not carry it.</p><table class=\"fit\"><thead><tr>"
      "<th>Interval</th><th class=\"n\">Symbols</th><th class=\"n\">Rose</th>"
      "<th class=\"n\">Median buy and hold</th></tr></thead><tbody>";
  for (const IntervalMove* m : rows) {
    // data-interval holds the escaped raw name and data-value the shortest unrounded median,
    // beside the two-decimal display.
    out += "<tr data-interval=\"" + escapeHTML(m->Interval) + "\"><td>" + cellName(m->Interval) +
           "</td><td class=\"n\">" + formatCount(m->Symbols) + "</td><td class=\"n\">" +
           formatCount(m->Rose) + "</td><td class=\"n\" data-value=\"" + formatShortest(m->MedianROI) +
           "\">" + moveHTML(m->MedianROI) + "</td></tr>";
  }
  out += "</tbody></table>";
  // Series the archive reading left out, noted only when there are any.
  if (market->Unread > 0) {
    out += "<p class=\"note\">" + formatCount(market->Unread) +
           " series of the archive could not be read and are left out.</p>";
  }
  return out + "</section>";
}

}  // namespace corvane
