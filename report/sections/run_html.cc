// The latest run's own sections of the page. See run_html.h. Every text
// that comes from the input files goes through escapeHTML on its way in.

#include "run_html.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "chart_svg.h"
#include "charts.h"
#include "format.h"
#include "market_html.h"
#include "ranking.h"
#include "rounding.h"
#include "schema.h"
#include "verdict_html.h"

namespace corvane {

namespace {

// Rows in each of the highest and lowest symbol tables.
constexpr size_t kRankedSymbols = 10;
// Cap on failed-series rows; the note after the table counts the rest from r.ErrorLines.
constexpr size_t kMaxFailedRows = 500;
constexpr int kHistogramBins = 30;
// Cap on rows of the off-axis table; the count in its note still covers every off-axis
// combination.
constexpr size_t kMaxOffAxisRows = 100;
// Cap shared by the problems list and the runs table.
constexpr size_t kMaxListedRuns = 100;

// One card; key and label are written unescaped and value is inserted as given, while cardsHTML
// escapes rawValue into data-value.
struct Card {
  std::string key;  // machine-readable name: a summary member's name for its total
  std::string label;
  std::string value;     // shown, already escaped
  std::string rawValue;  // data-value
  std::string cls;       // extra classes of the value
  bool warn = false;
};


// small adds the "small" class to the wrapper; each card gets " warn" when flagged, and data-value
// carries the raw value beside the displayed one.
std::string cardsHTML(const std::vector<Card>& cards, bool small) {
  std::string out = small ? "<div class=\"cards small\">" : "<div class=\"cards\">";
  for (const Card& c : cards) {
    out += "<div class=\"card" + std::string(c.warn ? " warn" : "") + "\" data-key=\"" + c.key +
           "\"><span class=\"k\">" + c.label + "</span><span class=\"v " + c.cls +
           "\" data-value=\"" + escapeHTML(c.rawValue) + "\">" + c.value + "</span></div>";
  }
  return out + "</div>";
}

// rawValue is the plain std::to_string form, so data-value holds every digit whatever formatCount
// displays.
Card countCard(std::string key, std::string label, int64_t n, bool warn = false) {
  return Card{std::move(key), std::move(label), formatCount(n), std::to_string(n), "", warn};
}

// Zero trades give 0 rather than a division by zero; e.g. 3 wins of 4 trades give 0.75.
double winRate(int64_t wins, int64_t trades) {
  return trades > 0 ? static_cast<double>(wins) / static_cast<double>(trades) : 0;
}

std::string roiCell(double roi) {
  return "<td class=\"n " + roiClass(roi) + "\">" + formatSigned(roi, 2) + "</td>";
}

// A blank cell on zero trades, so a combination without trades shows no rate rather than 0%.
std::string winRateCell(int64_t wins, int64_t trades) {
  if (trades == 0) return "<td class=\"n\"></td>";
  return "<td class=\"n\">" + formatPercent(winRate(wins, trades), 1) + "</td>";
}

// Declared ahead because offAxisHTML uses it before its definition.
std::string comboTable(const std::vector<std::pair<ComboKey, Tally>>& rows);

// The combinations with a strategy, interval or threshold beyond the
// heatmaps' axes, in a table of bounded length.
std::string offAxisHTML(const Report& r, const HeatmapAxes& axes) {
  // Every off-axis combination is counted, but only the first kMaxOffAxisRows in r.Combos order
  // are kept; e.g. 130 off-axis give 100 rows and "… and 30 more not listed".
  std::vector<std::pair<ComboKey, Tally>> rows;
  int64_t count = 0;
  for (const auto& [key, tally] : r.Combos) {
    if (onAxes(axes, key)) continue;
    count++;
    if (rows.size() < kMaxOffAxisRows) rows.emplace_back(key, tally);
  }
  if (count == 0) return "";
  std::string out = "<h3 id=\"off-axes\">Other combinations</h3><p class=\"note\">" +
                    formatCount(count) +
                    (count == 1 ? " combination has" : " combinations have") +
                    " a strategy, interval or threshold outside the heatmaps.</p>" +
                    comboTable(rows);
  if (count > static_cast<int64_t>(rows.size())) {
    out += "<p class=\"note\">… and " + formatCount(count - static_cast<int64_t>(rows.size())) +
           " more not listed.</p>";
  }
  return out;
}

// The # column is the 1-based position in rows, ROI is the tally's summed ROI, and the Symbols
// column shows t.Lines.
std::string comboTable(const std::vector<std::pair<ComboKey, Tally>>& rows) {
  std::string out =
      "<table><thead><tr><th class=\"n\">#</th><th>Strategy</th><th>Interval</th>"
      "<th class=\"n\">Threshold</th><th class=\"n\">ROI %</th>"
      "<th class=\"n\">Trades</th><th class=\"n\">Win rate</th>"
      "<th class=\"n\">Symbols</th></tr></thead><tbody>";
  for (size_t i = 0; i < rows.size(); i++) {
    const auto& [key, t] = rows[i];
    out += "<tr><td class=\"n\">" + std::to_string(i + 1) + "</td><td>" + cellName(key.Strategy) +
           "</td><td>" + cellName(key.Interval) + "</td><td class=\"n\">" +
           formatShortest(key.Threshold) + "</td>" + roiCell(sumValue(t.ROI)) + "<td class=\"n\">" +
           formatCount(t.Trades) + "</td>" + winRateCell(t.Wins, t.Trades) + "<td class=\"n\">" +
           formatCount(t.Lines) + "</td></tr>";
  }
  return out + "</tbody></table>";
}

// Same layout per symbol, with its name also in the title attribute and its failed-series count in
// the last column.
std::string symbolTable(const std::vector<std::pair<std::string, SymbolTally>>& rows) {
  std::string out =
      "<table><thead><tr><th class=\"n\">#</th><th>Symbol</th>"
      "<th class=\"n\">ROI %</th><th class=\"n\">Trades</th>"
      "<th class=\"n\">Win rate</th><th class=\"n\">Combos</th>"
      "<th class=\"n\">Failed</th></tr></thead><tbody>";
  for (size_t i = 0; i < rows.size(); i++) {
    const auto& [name, s] = rows[i];
    out += "<tr><td class=\"n\">" + std::to_string(i + 1) +
           "</td><td class=\"name\"><span title=\"" + cellName(name) + "\">" + cellName(name) +
           "</span></td>" + roiCell(sumValue(s.Results.ROI)) + "<td class=\"n\">" +
           formatCount(s.Results.Trades) + "</td>" + winRateCell(s.Results.Wins, s.Results.Trades) +
           "<td class=\"n\">" + formatCount(s.Results.Lines) + "</td><td class=\"n\">" +
           formatCount(s.FailedSeries) + "</td></tr>";
  }
  return out + "</tbody></table>";
}

}  // namespace

std::string summaryHTML(const Report& r, const Verdict& v, const MarketMoves* market) {
  std::set<std::string> hosts;
  // Hosts are the second part of each run key; the set keeps each host once across run stamps.
  for (const auto& [run, lines] : r.Runs) hosts.insert(run.second);
  int64_t resultFiles = 0;
  int64_t tradesFiles = 0;
  int64_t resultLinesRead = 0;
  // Result lines read counts lines of results files only; lines of trades files are left out.
  for (const InputFile& f : r.Files) {
    if (f.IsTrades) {
      tradesFiles++;
    } else {
      resultFiles++;
      resultLinesRead += f.Lines;
    }
  }
  // The Malformed and Repeated cards are flagged warn only when above zero.
  std::vector<Card> detail = {
      countCard(std::string(keys::wins), "Wins", r.Total.Wins),
      countCard(std::string(keys::losses), "Losses", r.Total.Losses),
      countCard("run_stamps", "Run stamps", r.RunStamps),
      countCard("hosts", "Hosts", static_cast<int64_t>(hosts.size())),
      countCard("files", "Files read", static_cast<int64_t>(r.Files.size())),
      countCard("lines", "Result lines read", resultLinesRead),
      countCard("malformed", "Malformed lines", r.MalformedLines, r.MalformedLines > 0),
      countCard("repeated", "Repeated records", r.Mix.Repeated, r.Mix.Repeated > 0),
  };

  std::string out = "<section id=\"summary\"><h2>Summary</h2><p class=\"note\">Merged over " +
                    formatCount(resultFiles) +
                    (resultFiles == 1 ? " results file" : " results files");
  if (tradesFiles > 0) {
    out +=
        " and " + formatCount(tradesFiles) + (tradesFiles == 1 ? " trades file" : " trades files");
  }
  out += ". Every ROI figure on this page is in ROI points (% of margin at leverage 5), "
         "<span class=\"basis\" id=\"roi-basis\">" + escapeHTML(roiBasisText(v)) + "</span>.</p>";
  // Order on the page: verdict cards, the market line, the collapsed input counts, then the notes
  // below.
  out += verdictCardsHTML(r, v);
  out += marketLineHTML(market, v);
  out += "<details class=\"counts\"><summary>Counts of the input</summary>" +
         cardsHTML(detail, true) +
         "<p class=\"note\">Totals count result lines only, a record repeated exactly once; "
         "error lines count as failed series.</p></details>";
  // Combinations with no trade on any symbol, mentioned only when there is at least one.
  const int64_t idle = combosWithoutTrades(r);
  if (idle > 0) {
    out += "<p class=\"note\">" + formatCount(idle) +
           " strategy × interval × threshold combinations had no trade on any symbol.</p>";
  }
  if (r.MalformedLines > 0) {
    out += "<p class=\"note\"><a href=\"#input\">" + formatCount(r.MalformedLines) +
           (r.MalformedLines == 1 ? " malformed line was" : " malformed lines were") +
           " skipped</a>; they are listed under Input files.</p>";
  }
  // Lines beyond the kept-name limit mean the rankings cover only the first kMaxKeptNames symbols
  // or combinations while the totals cover every line.
  if (r.LinesOfOtherSymbols > 0 || r.LinesOfOtherCombos > 0) {
    out += "<p class=\"note\">More than " + formatCount(static_cast<int64_t>(kMaxKeptNames)) +
           " distinct symbols or combinations: the totals count every line, the rankings "
           "only the first " +
           formatCount(static_cast<int64_t>(kMaxKeptNames)) + " of each.</p>";
  }
  return out + "</section>";
}

// What the reader must know before trusting the totals, above everything.
std::string problemsHTML(const std::vector<std::string>& problems) {
  // No problems, no section at all.
  if (problems.empty()) return "";
  std::string out =
      "<section id=\"problems\" class=\"problems\"><h2>Check the input files</h2><ul>";
  size_t shown = 0;
  for (const std::string& p : problems) {
    // shown is raised before the test, so the loop stops at entry kMaxListedRuns + 1 and lists at
    // most kMaxListedRuns; each entry is shortened to 600 before escaping, so the cut never splits
    // an escape sequence.
    if (++shown > kMaxListedRuns) break;
    out += "<li>" + escapeHTML(shortenText(p, 600)) + "</li>";
  }
  out += "</ul>";
  // The count of unlisted problems is the remainder over kMaxListedRuns.
  if (problems.size() > kMaxListedRuns) {
    out += "<p class=\"note\">… and " +
           formatCount(static_cast<int64_t>(problems.size() - kMaxListedRuns)) + " more.</p>";
  }
  return out + "</section>";
}

std::string heatmapsHTML(const Report& r, const Verdict& v) {
  std::string out =
      "<section id=\"heatmaps\"><h2>Realized ROI by strategy, interval and threshold</h2>";
  // Without combinations only the note is drawn: no panels and no off-axis table.
  if (r.Combos.empty()) {
    return out + "<p class=\"note\">No result lines to draw.</p></section>";
  }
  // Computed once and passed to both panel sets and to offAxisHTML, so the combinations left off
  // the heatmaps are exactly those listed as other combinations.
  const HeatmapAxes axes = heatmapAxes(r);
  out +=
      "<p class=\"note\">Sum of realized ROI (% of margin) over all symbols, " +
      escapeHTML(roiBasisText(v)) +
      ". Rows are bar intervals with their tested window, columns confidence thresholds; "
      "hover a cell for its trades and win rate. The colour scale is centred on 0 and shared "
      "by the panels. " + windowsText(v) + "</p>";
  out += heatmapPanels(r, axes, HeatMetric::ROI, v.Windows, sectionCombos(v));
  out +=
      "<h2 style=\"margin-top:22px\">Win rate by strategy, interval and threshold</h2>"
      "<p class=\"note\">Wins ÷ trades over all symbols; blank where a combination had no "
      "trade.</p>";
  out += heatmapPanels(r, axes, HeatMetric::WinRate, v.Windows, sectionCombos(v));
  out += offAxisHTML(r, axes);
  return out + "</section>";
}

std::string symbolsHTML(const Report& r, const Verdict& v) {
  // Both rankings take up to kRankedSymbols symbols; an empty best list means no symbol has result
  // lines, so neither table is drawn.
  const auto best = rankSymbols(r, true, kRankedSymbols);
  const auto worst = rankSymbols(r, false, kRankedSymbols);
  std::string out =
      "<section id=\"symbols\"><h2>Symbols</h2><p class=\"note\">Realized ROI of "
      "each symbol summed over all its combinations, " + escapeHTML(roiBasisText(v)) + ".</p>";
  if (best.empty()) return out + "<p class=\"note\">No symbol has result lines.</p></section>";
  out += "<div class=\"two\"><div><h3>Highest realized ROI</h3>" + symbolTable(best) +
         "</div><div><h3>Lowest realized ROI</h3>" + symbolTable(worst) + "</div></div>";
  return out + "</section>";
}

std::string failedHTML(const Report& r) {
  std::string out = "<section id=\"failed\"><h2>Failed series</h2>";
  if (r.Failed.empty()) {
    return out + "<p class=\"note\">Every series was downloaded.</p></section>";
  }
  out += "<p class=\"note\">" + formatCount(r.ErrorLines) +
         " symbol and interval pairs whose candles could not be obtained.</p>";
  out +=
      "<table><thead><tr><th>Symbol</th><th>Interval</th><th>Error</th><th>Run</th></tr>"
      "</thead><tbody>";
  // Only the first kMaxFailedRows entries of r.Failed are drawn; the host follows the run stamp
  // only when it is known.
  for (size_t i = 0; i < r.Failed.size() && i < kMaxFailedRows; i++) {
    const FailedSeries& f = r.Failed[i];
    out += "<tr><td>" + cellName(f.InstID) + "</td><td>" + cellName(f.Interval) +
           "</td><td class=\"err\">" + escapeHTML(f.Error) + "</td><td>" + cellName(f.RunAt) +
           (f.Host.empty() ? "" : " · " + cellName(f.Host)) + "</td></tr>";
  }
  out += "</tbody></table>";
  // The remainder is taken from r.ErrorLines, not from r.Failed, so errors not kept in r.Failed
  // are still counted; e.g. 650 error lines with 500 listed give "… and 150 more".
  const int64_t listed = static_cast<int64_t>(std::min(r.Failed.size(), kMaxFailedRows));
  if (r.ErrorLines > listed) {
    out += "<p class=\"note\">… and " + formatCount(r.ErrorLines - listed) +
           " more not listed.</p>";
  }
  return out + "</section>";
}

std::string tradesHTML(const Report& r, const Verdict& v) {
  std::string out = "<section id=\"trades\"><h2>Trades</h2>";
  bool anyTradesFile = false;
  // The section needs at least one trades file among the inputs; otherwise it only says how to
  // pass one.
  for (const InputFile& f : r.Files) anyTradesFile |= f.IsTrades;
  if (!anyTradesFile) {
    return out +
           "<p class=\"note\">No trades file was given (pass one with -trades).</p></section>";
  }
  // The total is rounded to two decimals for both display and data-value; the mean keeps full
  // precision in data-value.
  const double total = round2(sumValue(r.TradeROI));
  // Mean over trade lines, 0 when there are none.
  const double mean =
      r.TradeLines > 0 ? sumValue(r.TradeROI) / static_cast<double>(r.TradeLines) : 0;
  // The Trade lines card is flagged when the trades files disagree with the trades counted in the
  // result lines.
  std::vector<Card> cards = {
      countCard("trade_lines", "Trade lines", r.TradeLines, r.TradeLines != r.Total.Trades),
      countCard("trade_wins", "Winning trades", r.TradeWins),
      countCard("trade_losses", "Losing trades", r.TradeLosses),
      Card{"trade_roi_pct", "Trade ROI summed over every combination, not a return",
           formatSigned(total, 2), formatShortest(total), roiClass(total)},
      Card{"trade_mean_roi_pct", "Mean trade ROI of every combination", formatSigned(mean, 2),
           formatShortest(mean), roiClass(mean)},
  };
  out += cardsHTML(cards, true);
  if (r.TradeLines != r.Total.Trades) {
    out += "<p class=\"note\">The result lines count " + formatCount(r.Total.Trades) +
           " trades, the trades files hold " + formatCount(r.TradeLines) +
           ": the files may not belong to the same runs.</p>";
  }
  // Files given but holding no trade: the cards and note are kept and the histogram and
  // exit-reason charts are skipped.
  if (r.TradeLines == 0)
    return out + "<p class=\"note\">The trades files hold no trade.</p></section>";
  // The trade ROIs are split into kHistogramBins bins; h.Width is shown as the bin size.
  const Histogram h = binValues(r.TradeROIs, kHistogramBins);
  out +=
      "<p class=\"note\">Trade ROI " + escapeHTML(roiBasisText(v)) + ".</p>"
      "<div class=\"two\"><div><h3>Distribution of trade realized ROI</h3><p class=\"note\">"
      "Bins of " +
      formatShortest(h.Width) + " ROI points; red bins lose, blue bins gain.</p>" +
      roiHistogramSVG(h) +
      "</div><div><h3>Exit reasons</h3><p class=\"note\">Trades by the "
      "rule that closed them, with their share and mean realized ROI.</p>" +
      exitReasonsSVG(r.ExitReasons, r.OtherExitReasons, r.TradeLines) + "</div></div>";
  return out + "</section>";
}

std::string inputHTML(const Report& r) {
  std::string out =
      "<section id=\"input\"><h2>Input files</h2><table class=\"fit\"><thead><tr><th>File</th>"
      "<th>Kind</th><th class=\"n\">Lines</th><th class=\"n\">Records</th>"
      "<th class=\"n\">Malformed</th><th class=\"n\">Repeated</th></tr></thead><tbody>";
  for (const InputFile& f : r.Files) {
    // A file with no records, or with malformed or repeated lines, has that cell marked "neg".
    out += "<tr><td><code>" + escapeHTML(shortenText(f.Path, 300)) + "</code></td><td>" +
           (f.IsTrades ? "trades" : "results") + "</td><td class=\"n\">" + formatCount(f.Lines) +
           "</td><td class=\"n" + (f.Records == 0 ? " neg" : "") + "\">" +
           formatCount(f.Records) + "</td><td class=\"n" + (f.Malformed > 0 ? " neg" : "") +
           "\">" + formatCount(f.Malformed) + "</td><td class=\"n" +
           (f.Repeated > 0 ? " neg" : "") + "\">" + formatCount(f.Repeated) + "</td></tr>";
  }
  out += "</tbody></table>";

  out +=
      "<h3>Runs</h3><table class=\"fit\"><thead><tr><th>Run stamp</th><th>Host</th>"
      "<th class=\"n\">Result and error lines</th></tr></thead><tbody>";
  size_t listedRuns = 0;
  // Starts from lines of runs already dropped while reading and adds the lines of every run past
  // the kMaxListedRuns-th.
  int64_t unlisted = r.LinesOfOtherRuns;
  for (const auto& [run, lines] : r.Runs) {
    // As in problemsHTML, the pre-increment lists at most kMaxListedRuns runs.
    if (++listedRuns > kMaxListedRuns) {
      unlisted += lines;
      continue;
    }
    out += "<tr><td>" + cellName(run.first) + "</td><td>" + cellName(run.second) +
           "</td><td class=\"n\">" + formatCount(lines) + "</td></tr>";
  }
  out += "</tbody></table>";
  if (unlisted > 0) {
    out += "<p class=\"note\">… and " + formatCount(unlisted) +
           " lines of other runs not listed.</p>";
  }

  // Each kept malformed line shows its file and line number, its reason and its start, with the
  // path and reason shortened before escaping.
  if (r.MalformedLines > 0) {
    out += "<details open id=\"malformed\"><summary>Malformed lines (" +
           formatCount(r.MalformedLines) +
           ")</summary><table><thead><tr><th>Where</th>"
           "<th>Reason</th><th>Start of the line</th></tr></thead><tbody>";
    for (const BadLine& b : r.Malformed) {
      out += "<tr><td><code>" + escapeHTML(shortenText(b.File, 300)) + ":" + std::to_string(b.Line) +
             "</code></td><td>" + escapeHTML(shortenText(b.Reason, 200)) + "</td><td><code>" +
           escapeHTML(b.Excerpt) +
             "</code></td></tr>";
    }
    out += "</tbody></table>";
    // r.Malformed keeps only some of the malformed lines; the note counts the rest from
    // r.MalformedLines.
    if (r.MalformedLines > static_cast<int64_t>(r.Malformed.size())) {
      out += "<p class=\"note\">… and " +
             formatCount(r.MalformedLines - static_cast<int64_t>(r.Malformed.size())) +
             " more not listed.</p>";
    }
    out += "</details>";
  }
  return out + "</section>";
}

}  // namespace corvane
