// The report page. See page.h. Every text that comes from the input
// files or the command line goes through escapeHTML on its way in.

#include "page.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "chart_svg.h"
#include "charts.h"
#include "combo_sections.h"
#include "format.h"
#include "history_sections.h"
#include "market_html.h"
#include "ranking.h"
#include "rounding.h"
#include "schema.h"
#include "verdict_html.h"

namespace corvane {

namespace {

constexpr size_t kRankedSymbols = 10;
constexpr size_t kMaxFailedRows = 500;
constexpr int kHistogramBins = 30;
constexpr size_t kMaxOffAxisRows = 100;
constexpr size_t kMaxListedRuns = 100;

const char* const kStyle = R"css(
:root{--fg:#1f2328;--muted:#59636e;--line:#d8dee4;--soft:#f6f8fa;--gain:#1f5fa8;--loss:#b42318;--accent:#2f6fb3}
*{box-sizing:border-box}
body{margin:0;background:#eef1f4;color:var(--fg);font:14px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif}
header{background:#1d2733;color:#f0f3f6;padding:22px 32px 0}
header h1{margin:0;font-size:24px;font-weight:650;letter-spacing:.2px}
header .sub{margin:4px 0 14px;color:#aab6c3;font-size:13px}
nav{display:flex;gap:4px;flex-wrap:wrap}
nav a{color:#d5dde6;text-decoration:none;padding:7px 12px;border-radius:6px 6px 0 0;font-size:13px}
nav a:hover{background:#2c3a4a;color:#fff}
main{max-width:1440px;margin:0 auto;padding:18px 18px 40px}
section{background:#fff;border:1px solid var(--line);border-radius:10px;padding:18px 20px 20px;margin:0 0 18px;overflow-x:auto}
h2{font-size:18px;margin:0 0 4px;font-weight:650}
h3{font-size:14px;margin:18px 0 8px;font-weight:650}
p.note{color:var(--muted);margin:2px 0 12px;font-size:13px}
.cards{display:grid;grid-template-columns:repeat(auto-fill,minmax(150px,1fr));gap:10px;margin:12px 0 6px}
.card.wide{grid-column:span 2}.card.best{grid-column:1/-1;background:#eef5fc;border-color:#b6d0ea}
.card .facts{display:block;margin-top:4px;font-size:13px;color:var(--fg)}
.basis{font-weight:600}
.scroll{overflow:auto;max-width:100%;max-height:75vh;border:1px solid #eaeef2;border-radius:6px}
table.ranking th{white-space:normal;min-width:64px}table.ranking td{white-space:nowrap}
table.ranking th,table.ranking td{padding:5px 6px}
.tag{display:inline-block;font-size:11px;padding:0 5px;border-radius:4px;background:#fff4e5;border:1px solid #f3c98b;color:#7a4b00;white-space:nowrap}
.card{background:var(--soft);border:1px solid var(--line);border-radius:8px;padding:10px 12px}
.card .k{color:var(--muted);font-size:12px;text-transform:uppercase;letter-spacing:.4px}
.card .v{display:block;overflow-wrap:anywhere;font-size:22px;font-weight:650;font-variant-numeric:tabular-nums;margin-top:2px}
.cards.small .v{font-size:17px}
.card.warn{background:#fff4e5;border-color:#f3c98b}
section.problems{background:#fff4e5;border-color:#f3c98b}section.problems li{overflow-wrap:anywhere}
.pos{color:var(--gain)}.neg{color:var(--loss)}
table{border-collapse:collapse;width:100%;font-size:13px}
th,td{padding:5px 8px;border-bottom:1px solid #eaeef2;text-align:left;vertical-align:top}
th{background:var(--soft);font-weight:600;color:#3d4650;position:sticky;top:0}
td.n,th.n{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}
tbody tr:hover{background:#f8fafc}
table.fit{width:auto;min-width:50%}
.two{display:grid;grid-template-columns:repeat(auto-fit,minmax(min(560px,100%),1fr));gap:26px}
.two>div{min-width:0;overflow-x:auto}
.name span{display:inline-block;max-width:210px;overflow:hidden;text-overflow:ellipsis;white-space:nowrap;vertical-align:bottom}
.panels{display:flex;flex-wrap:wrap;gap:18px 16px;margin:10px 0 4px}
figure.panel{margin:0}
svg text{font-family:system-ui,-apple-system,"Segoe UI",Roboto,Arial,sans-serif}
.panel-title{font-size:13px;font-weight:650;fill:#1f2328}
.axis-caption{font-size:11px;fill:#6e7781}
.axis-label{font-size:11px;fill:#424a53}.axis-window{font-size:9.5px;fill:#6e7781}
.cell-value{font-size:11px;font-variant-numeric:tabular-nums;pointer-events:none}
g.cell:hover rect{stroke:#1f2328;stroke-width:1.5}
.legend{display:block;margin:6px 0 0}
svg.histogram,svg.bars{max-width:100%;height:auto}
.bar.gain{fill:#4f8fcf}.bar.loss{fill:#d9705a}.bar.reason{fill:#5b7fa8}
g:hover>.bar{opacity:.8}
.grid{stroke:#eaeef2}.axis{stroke:#8c959f}.tick{stroke:#8c959f}.zero{stroke:#1f2328;stroke-width:1.5}
.bar-label{font-size:12px;fill:#1f2328}.bar-value{font-size:12px;fill:#424a53}
code{font:12px ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;background:var(--soft);padding:1px 4px;border-radius:4px;word-break:break-all}
td.err{white-space:pre-wrap;word-break:break-word}
details{margin-top:10px}summary{cursor:pointer;font-weight:600}
p.latest{font-size:16px;font-weight:650;margin:26px 4px 10px}
footer{color:var(--muted);font-size:12px;text-align:center;padding:0 0 30px}
@media (max-width:600px){header{padding:14px 14px 0}main{padding:10px 8px 30px}section{padding:12px 12px 14px}.card .v{font-size:18px}
table.ranking,table.ranking thead,table.ranking tbody{display:block}table.ranking{width:max-content}
table.ranking{font-size:12px}table.ranking tr{display:grid;grid-template-columns:118px 56px 98px 72px 36px repeat(11,92px)}
table.ranking th,table.ranking td{white-space:normal;min-width:0;padding:5px 4px;overflow-wrap:break-word}table.ranking th{font-size:11px}
table.ranking tr>:nth-child(2){order:-4}table.ranking tr>:nth-child(6){order:-3}
table.ranking tr>:nth-child(7){order:-2}table.ranking tr>:nth-child(5){order:-1}}
)css";

struct Card {
  std::string key;  // machine-readable name: a summary member's name for its total
  std::string label;
  std::string value;     // shown, already escaped
  std::string rawValue;  // data-value
  std::string cls;       // extra classes of the value
  bool warn = false;
};


std::string cardsHTML(const std::vector<Card>& cards, bool small) {
  std::string out = small ? "<div class=\"cards small\">" : "<div class=\"cards\">";
  for (const Card& c : cards) {
    out += "<div class=\"card" + std::string(c.warn ? " warn" : "") + "\" data-key=\"" + c.key +
           "\"><span class=\"k\">" + c.label + "</span><span class=\"v " + c.cls +
           "\" data-value=\"" + escapeHTML(c.rawValue) + "\">" + c.value + "</span></div>";
  }
  return out + "</div>";
}

Card countCard(std::string key, std::string label, int64_t n, bool warn = false) {
  return Card{std::move(key), std::move(label), formatCount(n), std::to_string(n), "", warn};
}

double winRate(int64_t wins, int64_t trades) {
  return trades > 0 ? static_cast<double>(wins) / static_cast<double>(trades) : 0;
}

std::string roiCell(double roi) {
  return "<td class=\"n " + roiClass(roi) + "\">" + formatSigned(roi, 2) + "</td>";
}

std::string winRateCell(int64_t wins, int64_t trades) {
  if (trades == 0) return "<td class=\"n\"></td>";
  return "<td class=\"n\">" + formatPercent(winRate(wins, trades), 1) + "</td>";
}

std::string headerHTML(const Report& r, const PageOptions& options) {
  int64_t resultFiles = 0;
  for (const InputFile& f : r.Files) resultFiles += f.IsTrades ? 0 : 1;
  std::string sub = formatCount(resultFiles) +
                    (resultFiles == 1 ? " results file" : " results files") + " · " +
                    formatCount(r.SymbolCount) + " symbols · ";
  if (r.RunStamps == 1) {
    sub += "run at " + cellName(r.EarliestRunAt);
  } else {
    sub += formatCount(r.RunStamps) + " run stamps";
  }
  if (options.Runs > 1) sub = formatCount(options.Runs) + " runs · latest: " + sub;
  std::string out =
      "<header><h1>" + escapeHTML(options.Title) + "</h1><p class=\"sub\">" + sub + "</p><nav>";
  const char* const links[][2] = {{"summary", "Summary"},      {"combos", "Combinations"},
                                  {"market", "Market"},        {"heatmaps", "Heatmaps"},
                                  {"symbols", "Symbols"},
                                  {"failed", "Failed series"}, {"trades", "Trades"}};
  if (!options.HistoryHTML.empty()) {
    out += "<a href=\"#runs\">Runs</a><a href=\"#strategies\">Strategies over time</a>"
           "<a href=\"#consistency\">Across runs</a><a href=\"#changes\">Changes</a>";
    if (!options.WalkForwardHTML.empty()) out += "<a href=\"#walkforward\">Picked, then traded</a>";
  }
  for (const auto& link : links) {
    if (std::string_view(link[0]) == "market" && !hasMarketSection(options.Market)) continue;
    out += "<a href=\"#" + std::string(link[0]) + "\">" + link[1] + "</a>";
    if (std::string_view(link[0]) == "summary" && !options.OutOfSampleHTML.empty()) {
      out += "<a href=\"#oos\">Edge or luck</a>";
    }
  }
  if (!options.ChartsHTML.empty()) out += "<a href=\"#charts\">Series charts</a>";
  out += "<a href=\"#input\">Input files</a>";
  return out + "</nav></header>";
}

std::string summaryHTML(const Report& r, const Verdict& v, const MarketMoves* market) {
  std::set<std::string> hosts;
  for (const auto& [run, lines] : r.Runs) hosts.insert(run.second);
  int64_t resultFiles = 0;
  int64_t tradesFiles = 0;
  int64_t resultLinesRead = 0;
  for (const InputFile& f : r.Files) {
    if (f.IsTrades) {
      tradesFiles++;
    } else {
      resultFiles++;
      resultLinesRead += f.Lines;
    }
  }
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
  out += verdictCardsHTML(r, v);
  out += marketLineHTML(market, v);
  out += "<details class=\"counts\"><summary>Counts of the input</summary>" +
         cardsHTML(detail, true) +
         "<p class=\"note\">Totals count result lines only, a record repeated exactly once; "
         "error lines count as failed series.</p></details>";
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
  if (problems.empty()) return "";
  std::string out =
      "<section id=\"problems\" class=\"problems\"><h2>Check the input files</h2><ul>";
  size_t shown = 0;
  for (const std::string& p : problems) {
    if (++shown > kMaxListedRuns) break;
    out += "<li>" + escapeHTML(shortenText(p, 600)) + "</li>";
  }
  out += "</ul>";
  if (problems.size() > kMaxListedRuns) {
    out += "<p class=\"note\">… and " +
           formatCount(static_cast<int64_t>(problems.size() - kMaxListedRuns)) + " more.</p>";
  }
  return out + "</section>";
}

std::string comboTable(const std::vector<std::pair<ComboKey, Tally>>& rows);

// The combinations with a strategy, interval or threshold beyond the
// heatmaps' axes, in a table of bounded length.
std::string offAxisHTML(const Report& r, const HeatmapAxes& axes) {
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

std::string heatmapsHTML(const Report& r, const Verdict& v) {
  std::string out =
      "<section id=\"heatmaps\"><h2>Realized ROI by strategy, interval and threshold</h2>";
  if (r.Combos.empty()) {
    return out + "<p class=\"note\">No result lines to draw.</p></section>";
  }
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

std::string symbolsHTML(const Report& r, const Verdict& v) {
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
  for (size_t i = 0; i < r.Failed.size() && i < kMaxFailedRows; i++) {
    const FailedSeries& f = r.Failed[i];
    out += "<tr><td>" + cellName(f.InstID) + "</td><td>" + cellName(f.Interval) +
           "</td><td class=\"err\">" + escapeHTML(f.Error) + "</td><td>" + cellName(f.RunAt) +
           (f.Host.empty() ? "" : " · " + cellName(f.Host)) + "</td></tr>";
  }
  out += "</tbody></table>";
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
  for (const InputFile& f : r.Files) anyTradesFile |= f.IsTrades;
  if (!anyTradesFile) {
    return out +
           "<p class=\"note\">No trades file was given (pass one with -trades).</p></section>";
  }
  const double total = round2(sumValue(r.TradeROI));
  const double mean =
      r.TradeLines > 0 ? sumValue(r.TradeROI) / static_cast<double>(r.TradeLines) : 0;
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
  if (r.TradeLines == 0)
    return out + "<p class=\"note\">The trades files hold no trade.</p></section>";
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
  int64_t unlisted = r.LinesOfOtherRuns;
  for (const auto& [run, lines] : r.Runs) {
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
    if (r.MalformedLines > static_cast<int64_t>(r.Malformed.size())) {
      out += "<p class=\"note\">… and " +
             formatCount(r.MalformedLines - static_cast<int64_t>(r.Malformed.size())) +
             " more not listed.</p>";
    }
    out += "</details>";
  }
  return out + "</section>";
}

}  // namespace

std::string renderPage(const Report& r, const PageOptions& options) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "style-src 'unsafe-inline'; img-src data:\">"
      "<meta name=\"generator\" content=\"corvane-report\"><title>" +
      escapeHTML(options.Title) + "</title><style>" + kStyle + kSectionsStyle +
      (options.HistoryHTML.empty() ? "" : kHistoryStyle) +
      (options.ChartsHTML.empty() ? "" : kSeriesChartStyle) + "</style></head>\n<body>";
  out += headerHTML(r, options);
  out += "<main>";
  out += problemsHTML(options.Problems);
  if (!options.HistoryHTML.empty()) {
    out += options.HistoryHTML;
    out += options.WalkForwardHTML;
    out += "<p class=\"latest\" id=\"latest\">The latest of the " + formatCount(options.Runs) +
           " runs, " + cellName(r.EarliestRunAt) + ", in detail:</p>";
  }
  const Verdict& v = options.Verdict;
  out += summaryHTML(r, v, options.Market);
  out += options.OutOfSampleHTML;
  out += rankingHTML(v);
  out += marketSectionHTML(options.Market);
  out += heatmapsHTML(r, v);
  out += symbolsHTML(r, v);
  out += failedHTML(r);
  out += tradesHTML(r, v);
  SectionsInput sections;
  sections.Figures = &v;
  sections.Combos = sectionCombos(v);
  sections.Trades = options.SectionTrades;
  sections.ChartAnchor = options.SectionChartAnchor;
  sections.ChartsLine = options.SectionChartsLine;
  out += comboSectionsHTML(sections);
  out += options.ChartsHTML;
  out += inputHTML(r);
  out +=
      "</main><footer>Made by corvane-report from the files listed under Input files. "
      "ROI figures are % of margin at the sweep's leverage, " +
      escapeHTML(roiBasisText(options.Verdict)) + ".</footer></body></html>\n";
  return out;
}

}  // namespace corvane
