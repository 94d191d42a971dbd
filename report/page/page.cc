// The report page. See page.h. Every text that comes from the input
// files or the command line goes through escapeHTML on its way in.

#include "page.h"

#include <string_view>

#include "chart_svg.h"
#include "charts.h"
#include "combo_sections.h"
#include "format.h"
#include "history_sections.h"
#include "market_html.h"
#include "run_html.h"
#include "verdict_first_html.h"
#include "verdict_html.h"

namespace corvane {

namespace {


// The base stylesheet, included on every page; renderPage appends the history and series-chart
// styles only when those sections exist. Below 600px the ranking rows become fixed-width grids
// whose `order` rules move columns 2, 6, 7 and 5 to the front, and the first column of other
// tables sticks to the left edge.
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
table.ranking{font-size:12.5px}table.ranking th{white-space:normal;min-width:52px}table.ranking td{white-space:nowrap}
table.ranking td.combo{white-space:normal;min-width:150px}table.ranking th,table.ranking td{padding:4px 5px}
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
.axis-label{font-size:11px;fill:#424a53}.axis-window{font-size:10px;fill:#6e7781}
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
table.ranking tr>:nth-child(7){order:-2}table.ranking tr>:nth-child(5){order:-1}
nav{flex-wrap:nowrap;overflow-x:auto}nav a{white-space:nowrap}
section table tr>:first-child{position:sticky;left:0;z-index:1;background:#fff}
section table thead tr>:first-child{z-index:3;background:var(--soft)}
table.ranking tr>:first-child{position:static}
table.ranking tr>:nth-child(2){position:sticky;left:0;z-index:1;background:#fff}
table.ranking thead tr>:nth-child(2){z-index:3;background:var(--soft)}
main svg.history-chart,main svg.track-chart,main svg.histogram,main svg.bars,main svg.equity{max-width:none}
main svg.sc{width:1000px;max-width:none}}
)css";

// Builds the dark title band: the escaped title, a one-line summary of the inputs, and a
// navigation bar whose links are meant to match the sections renderPage emits.
std::string headerHTML(const Report& r, const PageOptions& options) {
  int64_t resultFiles = 0;
  // Trades files are not counted, so three inputs with one trades file read "2 results files".
  for (const InputFile& f : r.Files) resultFiles += f.IsTrades ? 0 : 1;
  std::string sub = formatCount(resultFiles) +
                    (resultFiles == 1 ? " results file" : " results files") + " · " +
                    formatCount(r.SymbolCount) + " symbols · ";
  // A single run stamp is shown as its time; several are shown only as a count.
  if (r.RunStamps == 1) {
    sub += "run at " + cellName(r.EarliestRunAt);
  } else {
    sub += formatCount(r.RunStamps) + " run stamps";
  }
  // With Runs = 3 the line reads "3 runs · latest: 2 results files · …", so the counts are seen to
  // describe the latest run only.
  if (options.Runs > 1) sub = formatCount(options.Runs) + " runs · latest: " + sub;
  // The title comes from the command line and is escaped. `sub` is joined in as it stands.
  std::string out =
      "<header><h1>" + escapeHTML(options.Title) + "</h1><p class=\"sub\">" + sub + "</p><nav>";
  // In the page's order: the verdict, the latest run, the history, the detail.
  const auto link = [&out](const char* id, const char* text) {
    out += "<a href=\"#" + std::string(id) + "\">" + text + "</a>";
  };
  // Each guard is the condition under which renderPage emits the matching section, so no link
  // points at a missing id. The calls must keep the page's order, which the
  // NavigationFollowsThePage test checks.
  if (!options.VerdictHTML.empty()) link("verdict", "Verdict");
  link("summary", "Latest run");
  link("combos", "Ranking");
  if (!options.OutOfSampleHTML.empty()) link("oos", "Edge or luck");
  if (hasMarketSection(options.Market)) link("market", "Market");
  // These four ids and "track" are not written here: the caller's HistoryHTML and TrackHTML must
  // contain sections with them.
  if (!options.HistoryHTML.empty()) {
    link("runs", "Runs");
    link("strategies", "Strategies over time");
    link("consistency", "Across runs");
    link("changes", "Changes");
    // TrackHTML is drawn only alongside the history, so its link sits inside the same guard.
    if (!options.TrackHTML.empty()) link("track", "Track record");
  }
  link("heatmaps", "Heatmaps");
  link("symbols", "Symbols");
  link("failed", "Failed series");
  link("trades", "Trades");
  if (!options.ChartsHTML.empty()) out += "<a href=\"#charts\">Series charts</a>";
  out += "<a href=\"#input\">Input files</a>";
  return out + "</nav></header>";
}


}  // namespace

// Appends the sections in one fixed order, the same order headerHTML lists them in: verdict and
// problems, the latest run, the history, then the latest run in detail.
std::string renderPage(const Report& r, const PageOptions& options) {
  // The Content-Security-Policy allows only inline styles and data: images, so the browser fetches
  // nothing and runs no script. Every style and chart must therefore be inlined in this document.
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "style-src 'unsafe-inline'; img-src data:\">"
      "<meta name=\"generator\" content=\"corvane-report\"><title>" +
      escapeHTML(options.Title) + "</title><style>" + kStyle + kSectionsStyle + kVerdictFirstStyle +
      (options.HistoryHTML.empty() ? "" : kHistoryStyle) +
      (options.ChartsHTML.empty() ? "" : kSeriesChartStyle) + "</style></head>\n<body>";
  // headerHTML reads the same options, so a section and its link appear or vanish together.
  out += headerHTML(r, options);
  out += "<main>";
  // VerdictHTML, OutOfSampleHTML, HistoryHTML, TrackHTML and ChartsHTML are finished HTML and are
  // appended without escaping. Their builders must escape input text themselves.
  out += options.VerdictHTML;
  // Problems come before the summary so they are read before any figure; the ProblemsStandAtTheTop
  // test checks this.
  out += problemsHTML(options.Problems);
  const Verdict& v = options.Verdict;
  // The "latest" heading is only needed when history follows; on a single-run page every section
  // belongs to the one run.
  if (!options.HistoryHTML.empty()) {
    out += "<p class=\"latest\" id=\"latest\">The latest of the " + formatCount(options.Runs) +
           " runs, " + cellName(r.EarliestRunAt) + ":</p>";
  }
  out += summaryHTML(r, v, options.Market);
  out += rankingHTML(v);
  out += options.OutOfSampleHTML;
  out += marketSectionHTML(options.Market);
  // With history, the history sections and the track record sit between the latest run's overview
  // and its detail.
  if (!options.HistoryHTML.empty()) {
    out += "<p class=\"latest\" id=\"history\">The history of the " +
           formatCount(options.Runs) + " runs:</p>";
    out += options.HistoryHTML;
    out += options.TrackHTML;
  }
  // This heading separates the detail from the history above it, so it appears only under the same
  // condition.
  if (!options.HistoryHTML.empty()) {
    out += "<p class=\"latest\" id=\"detail\">The latest run in detail:</p>";
  }
  out += heatmapsHTML(r, v);
  out += symbolsHTML(r, v);
  out += failedHTML(r);
  out += tradesHTML(r, v);
  // Figures points at options.Verdict, so it is valid only while `options` lives, which covers the
  // comboSectionsHTML call below. SectionTrades may be null when no trades file was read.
  SectionsInput sections;
  sections.Figures = &v;
  sections.Combos = sectionCombos(v);
  sections.Trades = options.SectionTrades;
  sections.ChartAnchor = options.SectionChartAnchor;
  sections.ChartsLine = options.SectionChartsLine;
  out += comboSectionsHTML(sections);
  out += options.ChartsHTML;
  out += inputHTML(r);
  // The ROI basis text depends on the verdict's fee setting and is escaped like every other text
  // that reaches the page.
  out +=
      "</main><footer>Made by corvane-report from the files listed under Input files. "
      "ROI figures are % of margin at the sweep's leverage, " +
      escapeHTML(roiBasisText(options.Verdict)) + ".</footer></body></html>\n";
  return out;
}

}  // namespace corvane
