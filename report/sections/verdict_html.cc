// The verdict on the page. See verdict_html.h. Every text from the input
// files goes through escapeHTML (cellName) on its way in.

#include "verdict_html.h"

#include <cmath>

#include "format.h"
#include "rounding.h"
#include "schema.h"

namespace corvane {

namespace {

// Builds a numeric table cell whose class always starts with "n", with cls appended after a space.
// Only the title is escaped; text goes in as it stands, so callers pass text that is already
// formatted or escaped.
std::string numberCell(const std::string& text, const std::string& cls = "",
                       const std::string& title = "") {
  return "<td class=\"n" + (cls.empty() ? "" : " " + cls) + "\"" +
         (title.empty() ? "" : " title=\"" + escapeHTML(title) + "\"") + ">" + text + "</td>";
}

// The class follows the sign, so colour matches the figure. A NaN gives "—" with no class, because
// roiClass returns "" when neither comparison holds.
std::string roiCellOf(double v) { return numberCell(roiText(v), roiClass(v)); }

// Drops a trailing ".0", so 300 minutes as 5.0 hours reads "5 hours" while 12.5 stays "12.5".
std::string oneDecimal(double v) {
  std::string text = formatFixed(v, 1);
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  return text;
}

std::string intervalText(const ComboFigures& f) {
  // An interval is shown only for a row with trades and a known low end; otherwise the dash.
  return f.Trades > 0 && !std::isnan(f.CILow) ? roiText(f.CILow) + " … " + roiText(f.CIHigh) : "—";
}

// The pick's interval adjusted for the choice among the rows (not the row's
// own, which the ranking gives).
std::string pickIntervalText(const Verdict& v) {
  // PickLow being NaN means no adjusted interval was computed for the pick.
  return std::isnan(v.PickLow) ? "—" : roiText(v.PickLow) + " … " + roiText(v.PickHigh);
}

std::string profitFactorText(const ComboFigures& f) {
  // Two decimals, and "—" when the factor is NaN, as it is when no trades file gave the trades.
  return std::isnan(f.ProfitFactor) ? "—" : formatFixed(f.ProfitFactor, 2);
}

std::string profitableText(const ComboFigures& f) {
  // Uses grouped counts, for example "3 of 5" or "1,024 of 2,000".
  return formatCount(f.SymbolsProfitable) + " of " + formatCount(f.SymbolsWithTrades);
}

// Drawdown is unsigned (no "+"), unlike the ROI cells, and shows two decimals.
std::string drawdownText(double v) { return std::isnan(v) ? "—" : formatFixed(v, 2); }

std::string card(const std::string& key, const std::string& label, const std::string& value,
                 const std::string& raw, const std::string& cls = "", bool warn = false,
                 bool wide = false) {
  // The key, label, value and cls go in as given. Only raw is escaped, into data-value, so a
  // machine reads the plain number beside the formatted one. cls always follows "v ", even when
  // empty.
  return "<div class=\"card" + std::string(warn ? " warn" : "") + (wide ? " wide" : "") +
         "\" data-key=\"" + key +
         "\"><span class=\"k\">" + label + "</span><span class=\"v " + cls + "\" data-value=\"" +
         escapeHTML(raw) + "\">" + value + "</span></div>";
}

std::string countCardOf(const std::string& key, const std::string& label, int64_t n,
                        bool warn = false) {
  // The shown value is grouped and the raw value is plain digits: 1234 shows as "1,234" with
  // data-value "1234".
  return card(key, label, formatCount(n), std::to_string(n), "", warn);
}

int64_t judgedRows(const Verdict& v) {
  // Counts the leading rows not marked TooFew and stops at the first one. This equals the number
  // of judged rows only because the too-few rows are ranked last.
  int64_t n = 0;
  while (n < static_cast<int64_t>(v.Ranked.size()) && !v.Ranked[static_cast<size_t>(n)].TooFew) ++n;
  return n;
}

const ComboFigures* bestJudged(const Verdict& v) {
  // With the too-few rows last, a too-few front row means no row can be judged. An empty ranking
  // also gives null.
  return !v.Ranked.empty() && !v.Ranked.front().TooFew ? &v.Ranked.front() : nullptr;
}

// The pick's window and, from the trades files, how many of its trades the
// window's end closed: "Over 5 hours of 1m candles · 9 of 34 trades closed
// only because the window ended (end_of_window)."
std::string headlineContext(const Verdict& v, const ComboFigures& f) {
  std::string out;
  // Keeps the last window of the pick's interval whose length is known; a window with 0 minutes
  // adds nothing.
  for (const IntervalWindow& w : v.Windows) {
    if (w.Interval == f.Key.Interval && w.Minutes > 0) {
      out = "Over " + windowText(w.Minutes) + " of " + cellName(w.Interval) + " candles";
    }
  }
  // The end-of-window count appears only when the trades files held trades for this row. It is
  // joined with " · " when a window text came first.
  if (f.TradesInFiles > 0) {
    out += std::string(out.empty() ? "" : " · ") + formatCount(f.EndOfWindow) + " of " +
           formatCount(f.TradesInFiles) +
           " trades closed only because the window ended (end_of_window)";
  }
  // Returns nothing rather than an empty span, so the card has no blank line.
  if (out.empty()) return "";
  return "<span class=\"facts context\" data-key=\"best_context\">" + out + ".</span>";
}

std::string bestCard(const Verdict& v) {
  const ComboFigures* f = bestJudged(v);
  // judgedRows picks the noun: exactly 1 gives "row", anything else "rows".
  std::string out = "<div class=\"card best\" data-key=\"best_combo\"><span class=\"k\">"
                    "Best combination by mean trade ROI · best of " +
                    formatCount(judgedRows(v)) +
                    (judgedRows(v) == 1 ? " row" : " rows") + " that can be judged, of " +
                    formatCount(v.Compared) + " compared</span>";
  // No judged row: the value is a dash with an empty data-value, and the note states the judging
  // thresholds from the constants.
  if (f == nullptr) {
    return out + "<span class=\"v\" data-value=\"\">—</span><span class=\"facts\">No combination "
                 "has " + std::to_string(kMinTradesToJudge) + " trades on " +
                 std::to_string(kMinSymbolsToJudge) +
                 " symbols or more: too few to judge.</span></div>";
  }
  // The attribute keeps the full escaped name, while the visible text is cut to kCellNameBytes by
  // cellName.
  out += "<span class=\"v\" data-value=\"" + escapeHTML(f->Name) + "\">" + cellName(f->Name) +
         "</span><span class=\"facts\"><b class=\"" + roiClass(f->MeanTradeROI) + "\">" +
         roiText(f->MeanTradeROI) + "</b> per trade (90 % adjusted for the choice: " +
         pickIntervalText(v) + ") · " +
         profitableText(*f) + " symbols profitable · " + formatCount(f->Trades) +
         " trades · median symbol " + roiText(f->MedianSymbolROI) + ", worst " +
         roiText(f->WorstSymbolROI) + " · " +
         (v.HasTradesFile ? "symbol drawdown" : "symbol drawdown after the first gain") + " mean " +
         drawdownText(f->MeanMaxDrawdown) + ", worst " + drawdownText(f->WorstMaxDrawdown) +
         " · win rate " + formatPercent(f->WinRate, 1) + " · profit factor " +
         profitFactorText(*f);
  // The profit-factor note is escaped here because it comes from the figures, not from fixed text.
  if (!f->ProfitFactorNote.empty()) out += " (" + escapeHTML(f->ProfitFactorNote) + ")";
  // The context span comes after the facts span; headlineContext may return "" and then adds
  // nothing.
  out += "</span>" + headlineContext(v, *f);
  // Room for one more line of context after this one (the market over the
  // same window).
  return out + "</div>";
}

std::string rankingRow(const Verdict& v, const ComboFigures& f, size_t place, bool linked) {
  std::string name = cellName(f.Name);
  // Only rows that have their own section elsewhere on the page link to its anchor.
  if (linked) name = "<a href=\"#" + escapeHTML(f.Anchor) + "\">" + name + "</a>";
  if (f.TooFew) name += " <span class=\"tag\">too few to judge</span>";
  // Takes the first window of the row's interval even if its length is 0. windowText then gives
  // "", which the row shows as "—".
  const std::string window = windowText(
      [&] {
        for (const IntervalWindow& w : v.Windows) {
          if (w.Interval == f.Key.Interval) return w.Minutes;
        }
        return int64_t{0};
      }());
  // The cells must stay in the same order as the 16 header cells in rankingHTML. The profit-factor
  // note goes into that cell's tooltip.
  return "<tr data-combo=\"" + escapeHTML(f.Anchor) + "\"><td class=\"n\">" +
         std::to_string(place) + "</td><td class=\"combo\">" + name + "</td><td>" +
         (window.empty() ? "—" : window) + "</td>" + numberCell(formatCount(f.Trades)) +
         numberCell(profitableText(f)) + roiCellOf(f.MeanTradeROI) + numberCell(intervalText(f)) +
         roiCellOf(f.FirstHalfMean) + roiCellOf(f.SecondHalfMean) + roiCellOf(f.MedianTradeROI) + roiCellOf(f.MedianSymbolROI) +
         roiCellOf(f.WorstSymbolROI) + numberCell(drawdownText(f.MeanMaxDrawdown)) +
         numberCell(drawdownText(f.WorstMaxDrawdown)) + numberCell(formatPercent(f.WinRate, 1)) +
         numberCell(profitFactorText(f), "", f.ProfitFactorNote) + "</tr>";
}

}  // namespace

// Gives "+6.07" for 6.07 and "0.00" for 0, because formatSigned adds "+" only above zero.
std::string roiText(double v) { return std::isnan(v) ? "—" : formatSigned(v, 2); }

std::string roiBasisText(const Verdict& v) {
  // Without a fee, the figures are labelled gross. With one, FeePct and CostPerTrade are shown in
  // their shortest form. The text is not escaped here; rankingHTML escapes it.
  if (!v.HasFee) return "gross: before fees, funding and slippage";
  return "net of " + formatShortest(v.FeePct) + " % per side (" +
         formatShortest(v.CostPerTrade) + " ROI points per trade); funding not included";
}

// Under 120 minutes reads as minutes, under 72 hours as hours, and days from there on. For
// example, 90 gives "90 minutes", 300 gives "5 hours", 4500 gives "3.1 days" (75 hours ÷ 24 =
// 3.125) and 36000 gives "25 days".
std::string windowText(int64_t minutes) {
  if (minutes <= 0) return "";
  if (minutes < 120) return formatCount(minutes) + " minutes";
  const double hours = static_cast<double>(minutes) / 60;
  if (hours < 72) return oneDecimal(hours) + " hours";
  return oneDecimal(hours / 24) + " days";
}

std::string intervalWithWindow(const Verdict& v, const std::string& interval) {
  // The first window of this interval with a known length wins.
  for (const IntervalWindow& w : v.Windows) {
    if (w.Interval == interval && w.Minutes > 0) {
      return cellName(interval) + " · " + windowText(w.Minutes);
    }
  }
  return cellName(interval);
}

std::string windowsText(const Verdict& v) {
  std::string out;
  for (const IntervalWindow& w : v.Windows) {
    // Windows of unknown length are left out, so if every window is unknown the whole sentence is
    // "".
    if (w.Minutes <= 0) continue;
    out += (out.empty() ? "" : " · ") + cellName(w.Interval) + " " + windowText(w.Minutes);
  }
  if (out.empty()) return "";
  return "Tested window of each interval (its series' candles × its length): " + out + ".";
}

std::string verdictCardsHTML(const Report& r, const Verdict& v) {
  // The summed ROI is rounded to two decimals before both the shown text and the raw value, so the
  // two agree.
  const double roi = round2(sumValue(r.Total.ROI));
  // With no trades the rate is 0, shown as "–" while the raw value stays "0".
  const double wr = r.Total.Trades > 0 ? static_cast<double>(r.Total.Wins) /
                                             static_cast<double>(r.Total.Trades)
                                       : 0;
  std::string out = "<div class=\"cards\">" + bestCard(v);
  out += countCardOf("compared", "Combinations compared", v.Compared);
  out += countCardOf(std::string(keys::trades), "Trades", r.Total.Trades);
  out += card(std::string(keys::winRate), "Win rate",
              r.Total.Trades > 0 ? formatPercent(wr, 1) : "–", formatShortest(wr));
  out += countCardOf(std::string(keys::symbols), "Symbols", r.SymbolCount);
  out += countCardOf(std::string(keys::combos), "Result lines", r.ResultLines);
  // The failed-series card is flagged with warn as soon as one error line exists.
  out += countCardOf(std::string(keys::failed), "Failed series", r.ErrorLines, r.ErrorLines > 0);
  // A wide card whose label says the sum is not a return, because it adds ROI over every
  // combination and symbol.
  out += card(std::string(keys::realizedRoiPct),
              "Sum over every combination and symbol, not a return",
              formatSigned(roi, 2), formatShortest(roi), roiClass(roi), false, true);
  return out + "</div>";
}

std::string rankingHTML(const Verdict& v) {
  std::string out =
      "<section id=\"combos\"><h2>Combinations ranked by mean trade ROI</h2><p class=\"note\">"
      "A row is a strategy, interval and threshold; thresholds whose result lines are the same "
      "on every symbol" +
      std::string(v.HasTradesFile ? ", and whose trades are the same too," : "") +
      " are one row (\"0.05 = 0.1\"). Ranked by the mean realized ROI per trade "
      "(Σ ROI ÷ Σ trades over its symbols), highest first, among the " +
      formatCount(v.Compared) +
      " combinations with a trade: the best of many looks good by chance. Rows with fewer "
      "than " + std::to_string(kMinTradesToJudge) + " trades or " +
      std::to_string(kMinSymbolsToJudge) +
      " symbols with trades come last, marked too few to judge. ROI in points (% of margin at "
      "leverage 5), " + escapeHTML(roiBasisText(v)) + ".</p>";
  // An empty ranking gives the note alone, with no table.
  if (v.Ranked.empty()) {
    return out + "<p class=\"note\">No combination has a trade.</p></section>";
  }
  out += "<div class=\"scroll\"><table class=\"ranking\"><thead><tr><th class=\"n\">#</th>"
         "<th>Combination</th><th>Window</th><th class=\"n\">Trades</th>"
         "<th class=\"n\">Symbols profitable</th><th class=\"n\">Mean / trade</th>"
         "<th class=\"n\">90 % interval of this row alone</th><th class=\"n\">1st half</th>"
         "<th class=\"n\">2nd half</th><th class=\"n\">Median trade</th>"
         "<th class=\"n\">Median symbol</th><th class=\"n\">Worst symbol</th>"
         "<th class=\"n\">Symbol drawdown mean</th><th class=\"n\">Symbol drawdown worst</th>"
         "<th class=\"n\">Win rate</th><th class=\"n\">Profit factor</th></tr></thead><tbody>";
  // Marks the rows that have a section. Each pointer from sectionCombos is turned into its index
  // in v.Ranked, so sectionCombos must return pointers into that same vector.
  std::vector<bool> linked(v.Ranked.size(), false);
  for (const ComboFigures* f : sectionCombos(v)) linked[static_cast<size_t>(f - v.Ranked.data())] = true;
  // Shows at most kShownRankedRows rows, with places numbered from 1.
  for (size_t i = 0; i < v.Ranked.size() && i < kShownRankedRows; i++) {
    out += rankingRow(v, v.Ranked[i], i + 1, linked[i]);
  }
  out += "</tbody></table></div>";
  // Counts the rows beyond the shown limit, so the reader knows the table is cut.
  if (v.Ranked.size() > kShownRankedRows) {
    out += "<p class=\"note\">… and " +
           formatCount(static_cast<int64_t>(v.Ranked.size() - kShownRankedRows)) +
           " more not listed.</p>";
  }
  // The footnote's wording depends on whether a trades file was given: drawdown and win rate are
  // defined differently in the two cases.
  out += "<p class=\"note\">Trades and symbols count the symbols with a trade. 90 % interval: "
         "of the mean trade ROI, by a bootstrap over symbols (" +
         formatCount(v.Resamples) +
         " resamples of the symbols with all their trades, splitmix64 with a fixed seed, the 5th "
         "to the 95th percentile). Median and worst symbol: of the symbols' realized ROI. "
         "Symbol drawdown (per symbol, not the equity curve's of the combination's sections): " +
         std::string(v.HasTradesFile
                         ? "of each symbol's running sum of its trades (in the trades file's "
                           "order) from 0, the start counting as a peak, in ROI points"
                         : "drawdown after the first gain: the result lines' max_drawdown_pct, "
                           "as the sweep reports it (a fall counted only once the running sum "
                           "has been above 0; before costs)") +
         ". Win rate: " +
         (v.HasTradesFile ? "trades above 0 ÷ trades, from the trades files (a trade at exactly 0 "
                            "is a loss)"
                          : "the sweep's wins ÷ trades") +
         ". Median trade and profit factor (wins ÷ losses, summed ROI of the trades above 0 "
         "÷ that of those at or below 0) come from the trades files, as do the 1st and 2nd half: the "
         "mean per trade of the trades that closed in the first half of the window (exit candle × "
         "2 below the series' candles) and in the second";
  out += v.HasTradesFile ? "." : "; none was given (-trades), so they show —.";
  // Rows with no trade anywhere are not ranked, so they are counted here instead, in the singular
  // for exactly one.
  if (v.WithoutTrades > 0) {
    out += ' ';
    out += formatCount(v.WithoutTrades);
    out += v.WithoutTrades == 1 ? " more row has" : " more rows have";
    out += " no trade on any symbol.";
  }
  out += ' ';
  out += windowsText(v);
  out += "</p>";
  return out + "</section>";
}

}  // namespace corvane
