// The page's section of series charts. See chart_section.h.

#include "chart_section.h"

#include <algorithm>
#include <set>

#include "chart_archive.h"
#include "chart_svg.h"
#include "chart_trades.h"
#include "format.h"
#include "ranking.h"
#include "run_stamp.h"

namespace corvane {

namespace {

// Indexed by a nibble in anchorPart, so a byte is written as two upper-case hex digits.
const char kHexDigits[] = "0123456789ABCDEF";

// Keeps ASCII letters, digits and '-' and writes every other byte, '_' and '.' included, as '_'
// and two hex digits, e.g. '/' as "_2F". Because '.' never survives inside a part, the "." that
// chartAnchor joins with marks the one boundary, and distinct (instId, interval) pairs give
// distinct ids. Non-ASCII text is escaped byte by byte.
std::string anchorPart(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '_';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 15];
    }
  }
  return out;
}

// The id "charts-how" is the target of the "#charts-how" link that sectionChartsLine writes when
// NoArchive is set; the two must stay in step.
const char kNoArchive[] =
    "<p class=\"note\" id=\"charts-how\">No archive given, so no candles to draw: run the sweep "
    "with <code>CORVANE_ARCHIVE=DIR</code> and give that directory to corvane-report with "
    "<code>-archive DIR</code> (or keep it as <code>archive</code> inside the run directory).</p>";

const char kLegend[] =
    "<p class=\"note\">Each chart: the candles of the series exactly as the backtester read them "
    "from the run's archive, with EMA 20 (amber) and EMA 50 (violet); a row per combination "
    "with its trades (▲ long entry, ▼ short entry, ● exit, blue for a gain and red for a loss; "
    "the bar is the holding span, shaded over the candles too; hover a marker for the trade); "
    "under them RSI 14 with the entry levels 40 and 60, and MACD 12 26 9 (line blue, signal "
    "orange, histogram bars), computed by the backtester's own code. Times in UTC.</p>";

// Both the reasons and the series names pass through escapeHTML before they reach the page.
std::string caption(const ChartPick& p) {
  const std::string why = escapeHTML(pickCaption(p));
  return "<figcaption><b>" + escapeHTML(p.Series.InstID) + "</b> · " +
         escapeHTML(p.Series.Interval) + " <span class=\"note\">— " + why + "</span></figcaption>";
}

// Takes the same id a drawn chart of the series would, so the page holds one anchor per pick
// whether it was drawn or not.
std::string failedChart(const ChartPick& p, const std::string& err) {
  return "<figure class=\"chart\" id=\"" + chartAnchor(p.Series.InstID, p.Series.Interval) +
         "\">" + caption(p) + "<p class=\"chart-error\">Not drawn: " + escapeHTML(err) +
         "</p></figure>";
}

std::string drawnChart(const ChartPick& p, const ChartSVG& svg, const std::vector<ChartRow>& rows) {
  std::string out = "<figure class=\"chart\" id=\"" +
                    chartAnchor(p.Series.InstID, p.Series.Interval) + "\">" + caption(p) +
                    "<div class=\"chart-wrap\">" + svg.SVG + "</div>";
  // The note below appears only when every row of the chart is empty.
  size_t trades = 0;
  for (const ChartRow& r : rows) trades += r.Trades.size();
  if (trades == 0) {
    out += "<p class=\"chart-legend\">No trade of the chosen combinations in the trades files"
           " given (-trades) on this series.</p>";
  }
  // Unplaced counts trades whose entry or exit time is not the opening time of any candle of this
  // series.
  if (svg.Unplaced > 0) {
    out += "<p class=\"chart-error\">" + formatCount(svg.Unplaced) +
           " trades of the trades files do not fall on these candles (another run's trades?) "
           "and are not marked.</p>";
  }
  // The 500 in this text repeats kMaxMarkedTrades of chart_svg.cc, and changing one means changing
  // the other.
  if (svg.Unmarked > 0) {
    out += "<p class=\"chart-error\">" + formatCount(svg.Unmarked) +
           " more trades are not marked: a chart marks at most 500.</p>";
  }
  return out + "</figure>";
}

// Two stamps match when they are equal as text, or when both parse to the same instant, so two
// spellings of one time count as one run. A stamp that fails to parse matches only its exact text.
bool sameStamp(const std::string& a, const std::string& b) {
  StampInstant ia, ib;
  return a == b || (stampInstant(a, &ia) && stampInstant(b, &ib) && ia == ib);
}

// The archives recorded by a run other than the one of the results: their
// candles need not be those the trades were made on.
std::vector<std::string> otherRunsArchives(const ChartArchives& archives,
                                           const ChartsRequest& req) {
  std::vector<std::string> out;
  // An archive is called another run's only when every result's stamp is known; otherwise nothing
  // is reported.
  if (!req.RunStampsComplete || req.RunStamps.empty()) return out;
  for (const ArchiveReader& r : archives.Readers) {
    const bool ours = std::any_of(req.RunStamps.begin(), req.RunStamps.end(),
                                  [&r](const std::string& s) { return sameStamp(s, r.run.runAt); });
    if (ours) continue;
    std::string stamps;
    // At most the first three stamps are named, followed by ", …" when there are more.
    for (size_t i = 0; i < req.RunStamps.size() && i < 3; i++) {
      stamps += (i ? ", " : "") + req.RunStamps[i];
    }
    if (req.RunStamps.size() > 3) stamps += ", …";
    out.push_back("archive " + r.dir + " is of another run (run_at " + r.run.runAt +
                  ") than the results (run_at " + stamps +
                  "): its candles may not be those the trades were made on");
  }
  return out;
}

}  // namespace

// For example, ("BTC-USDT-SWAP", "1h") gives "chart-BTC-USDT-SWAP.1h".
std::string chartAnchor(std::string_view instId, std::string_view interval) {
  return "chart-" + anchorPart(instId) + "." + anchorPart(interval);
}

// Drawn is ignored here, so undrawn picks are returned too. For picks of all combinations this
// relies on the Combos that chartsSection filled in.
std::vector<SeriesRef> chartsOfCombo(const ChartsSection& s, const ComboKey& combo) {
  std::vector<SeriesRef> out;
  for (const ChartPick& p : s.Picks) {
    if (std::find(p.Combos.begin(), p.Combos.end(), combo) != p.Combos.end()) {
      out.push_back(p.Series);
    }
  }
  return out;
}

std::string sectionChartsLine(const ChartsSection& s, const ComboKey& combo) {
  // With no archive, Picks and Drawn are both empty, so the note about how to get one is the whole
  // line.
  if (s.NoArchive) {
    return "<p class=\"note\">No charts of its trades on the candles: no archive given "
           "(<a href=\"#charts-how\">how to get one</a>).</p>";
  }
  std::string drawn;
  std::string missing;
  for (size_t i = 0; i < s.Picks.size(); ++i) {
    const ChartPick& p = s.Picks[i];
    if (std::find(p.Combos.begin(), p.Combos.end(), combo) == p.Combos.end()) continue;
    const std::string name = escapeHTML(p.Series.InstID) + " " + escapeHTML(p.Series.Interval);
    // Drawn is read with the index of Picks; chartsSection pushes exactly one entry per pick.
    if (s.Drawn[i]) {
      drawn += std::string(drawn.empty() ? "" : ", ") + "<a href=\"#" +
               chartAnchor(p.Series.InstID, p.Series.Interval) + "\">" + name + "</a>";
    } else {
      missing += std::string(missing.empty() ? "" : ", ") + name;
    }
  }
  // When no pick marks this combination, the result is "" if the section has no picks at all;
  // otherwise the charts were all taken by other series.
  if (drawn.empty() && missing.empty()) {
    if (s.Picks.empty()) return "";
    return "<p class=\"note\">No chart of its series: the page draws at most " +
           std::to_string(kMaxCharts) + "; add one with <code>-series INST_ID/INTERVAL</code>.</p>";
  }
  std::string out = "<p class=\"note\">";
  if (!drawn.empty()) out += "Its trades on the candles: " + drawn + ".";
  if (!missing.empty()) {
    out += std::string(drawn.empty() ? "" : " ") + "Not drawn (see Series charts): " + missing + ".";
  }
  return out + "</p>";
}

std::string sectionChartAnchor(const ChartsSection& s, const ComboKey& combo,
                               std::string_view instId) {
  for (size_t i = 0; i < s.Picks.size(); ++i) {
    const ChartPick& p = s.Picks[i];
    // Only drawn charts of the same instrument and of the combination's interval qualify; the
    // first in section order wins.
    if (!s.Drawn[i] || p.Series.InstID != instId || p.Series.Interval != combo.Interval) continue;
    if (std::find(p.Combos.begin(), p.Combos.end(), combo) != p.Combos.end()) {
      return chartAnchor(p.Series.InstID, p.Series.Interval);
    }
  }
  return "";
}

ChartsSection chartsSection(const ChartsRequest& req) {
  ChartsSection out;
  out.HTML = "<section id=\"charts\"><h2>Series charts</h2>";
  // Returns before anything is opened, leaving Picks and Drawn empty.
  if (req.ArchiveDirs.empty()) {
    out.HTML += std::string(kNoArchive) + "</section>";
    out.NoArchive = true;
    return out;
  }
  // Each error from opening the archives goes both to Problems and to the list shown on the page.
  const ChartArchives archives = openChartArchives(req.ArchiveDirs);
  std::string notes;
  for (const std::string& e : archives.Errors) {
    out.Problems.push_back(e);
    notes += "<li>" + escapeHTML(e) + "</li>";
  }
  for (const std::string& e : otherRunsArchives(archives, req)) {
    out.Problems.push_back(e);
    notes += "<li>" + escapeHTML(e) + "</li>";
  }
  out.Market = marketMoves(archives);
  ChartSelection sel = selectCharts(req.Asked, req.Extremes);
  // A missing trades set is replaced by an empty one. rows[i] is read for each pick, so
  // chartRowsOf's result must be indexed like sel.Picks.
  const ChartTrades none;
  std::vector<std::vector<ChartRow>> rows =
      chartRowsOf(req.Trades != nullptr ? *req.Trades : none, sel.Picks);
  std::string charts;
  for (size_t i = 0; i < sel.Picks.size(); i++) {
    ChartPick& p = sel.Picks[i];
    // This happens before the candles are read, so a pick that fails to draw still lists its
    // combinations for chartsOfCombo and sectionChartsLine.
    if (p.AllCombos) {  // the combinations that traded the series, as found
      for (const ChartRow& r : rows[i]) {
        p.Combos.push_back(ComboKey{r.Strategy, p.Series.Interval, r.Threshold});
      }
    }
    // Candles are read per series and dropped at the end of the iteration; only the SVG text is
    // kept.
    ArchivedCandles got = readArchivedCandles(archives, p.Series.InstID, p.Series.Interval);
    if (!got.err.empty()) {
      out.Problems.push_back("chart of " + p.Series.InstID + "/" + p.Series.Interval +
                             " not drawn: " + got.err);
      charts += failedChart(p, got.err);
      // Pushing false here keeps Drawn the same length as Picks.
      out.Drawn.push_back(false);
      continue;
    }
    const ChartSeries series =
        makeChartSeries(p.Series.InstID, p.Series.Interval, std::move(got.Candles));
    std::vector<ChartRow> chartRows;
    // Rows are moved out, and rows[i] is not read again. For picks of all combinations, rows
    // without a trade are dropped; for named combinations every row is kept, even an empty one.
    for (ChartRow& r : rows[i]) {
      if (!r.Trades.empty() || !p.AllCombos) chartRows.push_back(std::move(r));
    }
    charts += drawnChart(p, seriesChartSVG(series, chartRows), chartRows);
    out.Drawn.push_back(true);
  }
  out.HTML += kLegend;
  if (!notes.empty()) out.HTML += "<ul class=\"chart-problems\">" + notes + "</ul>";
  if (sel.Picks.empty()) {
    out.HTML += "<p class=\"note\">No series to draw: no ranked combination has a trade, and no "
                "series was asked for with -series.</p>";
  }
  out.HTML += charts;
  // Left counts the series that selectCharts turned away beyond kMaxCharts.
  if (sel.Left > 0) {
    out.HTML += "<p class=\"note\">" + formatCount(sel.Left) +
                " more series would be drawn; the page keeps to " + std::to_string(kMaxCharts) +
                " charts (ask for a series with -series).</p>";
  }
  // Copied after the loop so that Picks carries the Combos filled in above.
  out.Picks = sel.Picks;
  out.HTML += "</section>";
  return out;
}

}  // namespace corvane
