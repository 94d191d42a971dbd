// The verdict first, and the track record. See verdict_first_html.h. Texts
// from the input files go through cellName on their way in.

#include "verdict_first_html.h"

#include <algorithm>
#include <cmath>

#include "charts.h"
#include "format.h"
#include "verdict_html.h"

namespace corvane {

namespace {

// NaN shows as an em dash; any other value is signed with two decimals, so 4.52 reads "+4.52" and
// -0.4 reads "-0.40".
std::string dashOr(double v) { return std::isnan(v) ? "—" : formatSigned(v, 2); }

// Feeds the data- attributes, which keep the shortest form of the number (-0.4 stays "-0.4") and
// leave NaN as an empty string rather than a dash.
std::string rawOf(double v) { return std::isnan(v) ? "" : formatShortest(v); }

// Gives the verdict section's CSS class. Any word other than kEdge or kNoEdge, kTooLittleToTell
// included, becomes "unknown", which the style sheet below colours grey.
std::string wordClass(const std::string& word) {
  if (word == kEdge) return "edge";
  if (word == kNoEdge) return "noedge";
  return "unknown";
}

// A numeric cell whose class comes from roiClass; as the tests show, a zero value yields "n " and
// a negative one "n neg".
std::string roiCell(double v) {
  return "<td class=\"n " + roiClass(v) + "\">" + dashOr(v) + "</td>";
}

// The cumulative ROI of one average trade per run: the pick's against the
// pool's, oldest pair first.
std::string trackChart(const TrackRecord& t) {
  // The pairs are collected oldest first, in the order the chart plots them left to right. With no
  // pair, no SVG is drawn at all.
  std::vector<const TrackPair*> pairs;
  for (const TrackPair& p : t.Pairs) pairs.push_back(&p);
  if (pairs.empty()) return "";
  constexpr double width = 640, height = 220, left = 56, right = 16, top = 14, bottom = 34;
  const double plotW = width - left - right, plotH = height - top - bottom;
  // Both bounds start at 0, so the zero line and the start point at 0 always lie inside the scale.
  double lo = 0, hi = 0;
  for (const TrackPair* p : pairs) {
    lo = std::min({lo, p->CumulativePick, p->CumulativePool});
    hi = std::max({hi, p->CumulativePick, p->CumulativePool});
  }
  // When every value is 0, the range is widened to one point so that yAt never divides by zero.
  if (hi - lo <= 0) hi = lo + 1;
  const double n = static_cast<double>(pairs.size());
  // Point 0 is the start (0, before any run was followed).
  const auto xAt = [&](size_t i) { return left + plotW * static_cast<double>(i) / n; };
  // Maps lo to the bottom of the plot (14 + 172 = 186) and hi to its top (14). With lo 0 and hi
  // 3.02, yAt(3.02) is 14 and yAt(0) is 186.
  const auto yAt = [&](double v) { return top + plotH - plotH * (v - lo) / (hi - lo); };
  std::string out = "<svg class=\"track-chart\" width=\"" + svgNumber(width) + "\" height=\"" +
                    svgNumber(height) + "\" viewBox=\"0 0 " + svgNumber(width) + " " +
                    svgNumber(height) +
                    "\" role=\"img\" aria-label=\"cumulative ROI of following the page against "
                    "the pool\">";
  // Draws lines at lo, 0 and hi, each with a one-decimal label. When lo is 0, the first two lines
  // fall on the same spot and both get the "zero" class.
  for (const double v : {lo, 0.0, hi}) {
    out += "<line x1=\"" + svgNumber(left) + "\" x2=\"" + svgNumber(left + plotW) + "\" y1=\"" +
           svgNumber(yAt(v)) + "\" y2=\"" + svgNumber(yAt(v)) + "\" class=\"" +
           (v == 0.0 ? "zero" : "grid") + "\"/><text x=\"" + svgNumber(left - 6) + "\" y=\"" +
           svgNumber(yAt(v) + 4) + "\" class=\"axis-label\" text-anchor=\"end\">" +
           formatSigned(v, 1) + "</text>";
  }
  // The x axis is labelled only at its ends: "start" on the left, and on the right the later run
  // of the newest pair, passed through cellName.
  out += "<text x=\"" + svgNumber(left) + "\" y=\"" + svgNumber(height - 10) +
         "\" class=\"axis-label\">start</text><text x=\"" + svgNumber(left + plotW) + "\" y=\"" +
         svgNumber(height - 10) + "\" class=\"axis-label\" text-anchor=\"end\">" +
         cellName(pairs.back()->NextRun) + "</text>";
  // These colours are repeated by hand in the legend below, so changing one means changing both.
  const char* const colours[2] = {"#1f5fa8", "#8c959f"};
  for (int line = 0; line < 2; ++line) {
    std::string points = svgNumber(xAt(0)) + "," + svgNumber(yAt(0));
    for (size_t i = 0; i < pairs.size(); ++i) {
      const double v = line == 0 ? pairs[i]->CumulativePick : pairs[i]->CumulativePool;
      points += " " + svgNumber(xAt(i + 1)) + "," + svgNumber(yAt(v));
    }
    out += "<polyline fill=\"none\" stroke=\"" + std::string(colours[line]) +
           "\" stroke-width=\"2\" class=\"" + (line == 0 ? "track-pick" : "track-pool") +
           "\" points=\"" + points + "\"/>";
  }
  out += "</svg><div class=\"chart-legend\"><span><i style=\"background:#1f5fa8\"></i>following "
         "the page (each run's pick)</span><span><i style=\"background:#8c959f\"></i>the pool "
         "(every row that can be judged)</span></div>";
  return out;
}

}  // namespace

// The class names here must match those wordClass returns and the "track-chart" and "track"
// classes written below.
const char* const kVerdictFirstStyle = R"css(
section.verdict{border-width:2px;padding:14px 18px}
section.verdict .word{display:inline-block;font-size:20px;font-weight:700;padding:2px 10px;border-radius:6px;margin-right:10px}
section.verdict.edge{border-color:#1f5fa8}section.verdict.edge .word{background:#e3eefa;color:#174a84}
section.verdict.noedge{border-color:#b42318}section.verdict.noedge .word{background:#fdecea;color:#8a1c12}
section.verdict.unknown{border-color:#8c959f}section.verdict.unknown .word{background:#eef1f4;color:#3d4650}
section.verdict .pick{font-size:15px;font-weight:600;overflow-wrap:anywhere}
section.verdict p.reason{margin:8px 0 4px;font-size:14px}
section.verdict p.note{margin:4px 0 0}
svg.track-chart{max-width:100%;height:auto}
table.track tfoot td{font-weight:600;border-top:2px solid var(--line)}
)css";

// Each figure appears twice: raw in data- attributes, for reading by machine, and formatted in the
// visible text.
std::string verdictFirstHTML(const PageVerdict& p, const Verdict& v) {
  std::string out = "<section id=\"verdict\" class=\"verdict " + wordClass(p.Word) +
                    "\" data-word=\"" + escapeHTML(p.Word) + "\" data-pick=\"" +
                    escapeHTML(p.Pick) + "\" data-mean=\"" + rawOf(p.Mean) + "\" data-low=\"" +
                    rawOf(p.Low) + "\" data-high=\"" + rawOf(p.High) + "\" data-chance=\"" +
                    rawOf(p.Chance) + "\"><span class=\"word\">" + escapeHTML(p.Word) +
                    "</span>";
  // The pick line appears only with a pick. A kTooLittleToTell verdict without one renders no
  // element of class "pick".
  if (!p.Pick.empty()) {
    out += "<span class=\"pick\">" + cellName(p.Pick) + " · <b class=\"" + roiClass(p.Mean) +
           "\">" + dashOr(p.Mean) + "</b> per trade" + (p.Net ? " net" : " gross");
    // The interval is left out when Low is NaN; otherwise Low and High are both printed through
    // dashOr.
    if (!std::isnan(p.Low)) {
      out += " (90 %, adjusted for the best of " + formatCount(p.JudgedRows) + ": " +
             dashOr(p.Low) + " … " + dashOr(p.High) + ")";
    }
    out += "</span>";
  }
  out += "<p class=\"reason\">" + escapeHTML(p.Reason) + "</p>";
  // This note states the rule the verdict follows; the trade count comes from kTrackTradesToJudge
  // and the cost basis from roiBasisText.
  out += "<p class=\"note\">The pick: the ranking's first row that can be judged. Edge unless "
         "fewer than 2 rows can be judged (too little to tell) or the interval adjusted for "
         "the choice reaches 0, the probability that the pick is overfit is 0.5 or more, or "
         "following the page over " +
         formatCount(kTrackTradesToJudge) +
         " trades or more did worse than the pool (no edge). ROI points per trade, " +
         escapeHTML(roiBasisText(v)) + ".</p>";
  return out + "</section>";
}

std::string trackRecordHTML(const TrackRecord& t, const Verdict& v) {
  std::string out =
      "<section id=\"track\"><h2>Following the page: the track record</h2><p class=\"note\">"
      "Each run's pick (its best row that can be judged) traded on the next run's trades of "
      "the same strategy, interval and threshold (a merged row: its first) entered at or after "
      "the earlier run's run_at: candles it could not have seen. Beside it, the pick's own mean "
      "in the run that picked it (in sample), and the pool: every row of that run that can be "
      "judged, over the same trades (what a row taken at random would have made). ROI per "
      "trade, " + escapeHTML(roiBasisText(v)) + ".</p>";
  // Runs that lack a trades file are named here, each through cellName, before any table.
  if (!t.WithoutTradesFile.empty()) {
    out += "<p class=\"note\">Runs without a trades file, skipped:";
    for (const std::string& label : t.WithoutTradesFile) out += " " + cellName(label);
    out += ".</p>";
  }
  // Without a pair, the section closes early with no table and no chart.
  if (t.Pairs.empty()) return out + "<p class=\"note\">No two runs with a trades file.</p></section>";
  // The market column appears when the pooled row or any pair has a market figure. That choice
  // also fixes the column count (10 or 9) used for colspan below.
  const bool market = !std::isnan(t.Pooled.Market) ||
                      std::any_of(t.Pairs.begin(), t.Pairs.end(),
                                  [](const TrackPair& p) { return !std::isnan(p.Market); });
  out += "<div class=\"scroll\"><table class=\"track\"><thead><tr><th>Picked in</th>"
         "<th>Traded in</th><th>Pick</th><th class=\"n\">In sample / trade</th>"
         "<th class=\"n\">Trades followed</th><th class=\"n\">Followed / trade</th>"
         "<th class=\"n\">90 % interval</th><th class=\"n\">Pool trades</th>"
         "<th class=\"n\">Pool / trade</th>";
  if (market) out += "<th class=\"n\">Market median move</th>";
  out += "</tr></thead><tbody>";
  const int columns = market ? 10 : 9;
  // Pairs are read in reverse so the table lists the newest first, while the chart keeps the
  // oldest-first order.
  for (auto it = t.Pairs.rbegin(); it != t.Pairs.rend(); ++it) {
    const TrackPair& p = *it;
    out += "<tr data-picked=\"" + cellName(p.PickedRun) + "\"><td>" + cellName(p.PickedRun) +
           "</td><td>" + cellName(p.NextRun) + "</td>";
    // A pair without a pick shows only its escaped note, spanning every column after the two run
    // cells.
    if (p.Pick.empty()) {
      out += "<td colspan=\"" + std::to_string(columns - 2) + "\">" + escapeHTML(p.Note) +
             "</td></tr>";
      continue;
    }
    out += "<td class=\"combo\">" + cellName(p.Pick) +
           (p.Note.empty() ? "" : " <span class=\"tag\">" + escapeHTML(p.Note) + "</span>") +
           "</td>" + roiCell(p.InSampleMean) + "<td class=\"n\">" + formatCount(p.Trades) +
           "</td>" + roiCell(p.Mean) + "<td class=\"n\">" +
           (std::isnan(p.Low) ? "—" : dashOr(p.Low) + " … " + dashOr(p.High)) +
           "</td><td class=\"n\">" +
           formatCount(p.PoolTrades) + "</td>" + roiCell(p.PoolMean);
    if (market) out += roiCell(p.Market);
    out += "</tr>";
  }
  const TrackPooled& o = t.Pooled;
  // The footer repeats the layout of the pair rows. Its first cell spans the three label columns,
  // and the word is "run" only when exactly one run was followed.
  out += "</tbody><tfoot><tr data-key=\"track_pooled\" data-mean=\"" + rawOf(o.Mean) +
         "\" data-low=\"" + rawOf(o.Low) + "\" data-high=\"" + rawOf(o.High) +
         "\"><td colspan=\"3\">Pooled over " + formatCount(o.Runs) +
         (o.Runs == 1 ? " run" : " runs") + " followed</td>" + roiCell(o.InSampleMean) +
         "<td class=\"n\">" + formatCount(o.Trades) + "</td>" + roiCell(o.Mean) +
         "<td class=\"n\">" + (std::isnan(o.Low) ? "—" : dashOr(o.Low) + " … " + dashOr(o.High)) +
         "</td><td class=\"n\">" + formatCount(o.PoolTrades) + "</td>" + roiCell(o.PoolMean);
  if (market) out += roiCell(o.Market);
  out += "</tr></tfoot></table></div>";
  out += "<p class=\"note\">Pooled: every followed trade of every pair (Σ ROI ÷ trades); its 90 % "
         "interval by the ranking's bootstrap with a pair's trades on one symbol as the unit "
         "(units ordered by pair, oldest first, then by symbol id), splitmix64 seeded with "
         "0x636f7276616e6533. In sample: the mean of the picks' means in their own runs. Pool: "
         "the pairs' pool trades together.";
  // The explanation of the market column is added only when that column is shown.
  if (market) {
    out += " Market: the median over the later run's series of the pick's interval of a long "
           "position held from the close of the first candle opened at or after the earlier "
           "run's run_at to the last close (ROI points at leverage 5; from its archive).";
  }
  // The chart comes after the table's note. When trackChart returns "", only the chart's note
  // remains.
  out += "</p>" + trackChart(t) +
         "<p class=\"note\">Chart: after each run followed, the sum of the pick's and of the "
         "pool's mean per trade so far (the ROI of one average trade per run).</p>";
  return out + "</section>";
}

}  // namespace corvane
