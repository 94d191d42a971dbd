// The page's out-of-sample evidence. See held_out_html.h. Texts from the
// input files go through cellName on their way in.

#include "held_out_html.h"

#include <algorithm>
#include <cmath>

#include "charts.h"
#include "format.h"
#include "verdict_html.h"

namespace corvane {

namespace {

// NaN stands for a figure that could not be computed and shows as an em dash.
std::string signedOrDash(double v) { return std::isnan(v) ? "—" : formatSigned(v, 2); }

// A small histogram of the splits' λ: 12 bars over −ln N … +ln N (ω runs
// from 1 ÷ (N + 1) to N ÷ (N + 1)), bars at or below 0 red.
std::string lambdaHistogram(const OverfitFigures& f) {
  // Twelve bars of 20 units across 240. λ is binned over [−ln Rows, +ln Rows].
  constexpr int kBins = 12;
  constexpr double kWidth = 240, kHeight = 60, kBar = kWidth / kBins;
  const double reach = std::log(static_cast<double>(f.Rows));
  int counts[kBins] = {};
  int most = 0;
  for (double l : f.Lambdas) {
    if (std::isnan(l)) continue;
    // (l + reach) / (2 · reach) maps −reach to 0 and +reach to 1, scaled to 12 bins. For example,
    // with Rows = 9, reach ≈ 2.197 and λ = 0.1 gives floor(6.27) = bin 6. λ = 0 would give bin 6
    // too, but the clamp below caps it at 5.
    int bin = static_cast<int>(std::floor((l + reach) / (2 * reach) * kBins));
    // λ = 0 counts as overfit: it is drawn with the red bars.
    bin = std::clamp(bin, 0, l <= 0 ? kBins / 2 - 1 : kBins - 1);
    // `most` is the tallest bin's count, which scales every bar's height.
    most = std::max(most, ++counts[bin]);
  }
  std::string out = "<svg class=\"lambda\" viewBox=\"0 0 " + svgNumber(kWidth) + " " +
                    svgNumber(kHeight + 14) + "\" width=\"" + svgNumber(kWidth) +
                    "\" role=\"img\" aria-label=\"Histogram of λ over the splits\">";
  // Empty bins draw nothing. Bins 0–5 (λ ≤ 0) are red and bins 6–11 green, each bar's height being
  // its count over `most` times 60.
  for (int b = 0; b < kBins; ++b) {
    if (counts[b] == 0) continue;
    const double h = kHeight * counts[b] / std::max(most, 1);
    out += "<rect x=\"" + svgNumber(b * kBar + 1) + "\" y=\"" + svgNumber(kHeight - h) +
           "\" width=\"" + svgNumber(kBar - 2) + "\" height=\"" + svgNumber(h) + "\" fill=\"" +
           (b < kBins / 2 ? "#c0392b" : "#1e8449") + "\"><title>" + std::to_string(counts[b]) +
           " splits</title></rect>";
  }
  // The vertical line at the centre marks λ = 0.
  out += "<line x1=\"" + svgNumber(kWidth / 2) + "\" x2=\"" + svgNumber(kWidth / 2) +
         "\" y1=\"0\" y2=\"" + svgNumber(kHeight) + "\" stroke=\"#555\"/>";
  out += "<text x=\"0\" y=\"" + svgNumber(kHeight + 12) + "\" font-size=\"10\">λ " +
         formatSigned(-reach, 1) + "</text><text x=\"" + svgNumber(kWidth / 2 - 3) + "\" y=\"" +
         svgNumber(kHeight + 12) + "\" font-size=\"10\">0</text><text x=\"" +
         svgNumber(kWidth - 30) + "\" y=\"" + svgNumber(kHeight + 12) + "\" font-size=\"10\">" +
         formatSigned(reach, 1) + "</text></svg>";
  return out;
}

// The cases are tested in order: no trades file, then rows enough but no split (Computed with
// Splits 0), then not computed, and only then the figure with its histogram.
std::string overfitLine(const OutOfSample& o) {
  const OverfitFigures& f = o.Overfit;
  if (!o.HasTradesFile) {
    return "<p class=\"note\">Probability that the pick is overfit: no figure without a trades "
           "file (-trades): the trades place each ROI in the window.</p>";
  }
  // This must come before the !Computed test, since both leave no figure but for different
  // reasons.
  if (f.Computed && f.Splits == 0) {
    // Rows enough, but no trade of theirs placed in a block of the window.
    return "<p class=\"note\">Probability that the pick is overfit: no figure, as no trade of "
           "the " + formatCount(o.JudgedRows) + " rows that can be judged can be placed in the "
           "window: " + formatCount(o.Unplaced) + (o.Unplaced == 1 ? " trade has" : " trades have") +
           " no exit_index, or no result line giving its series' candle count.</p>";
  }
  if (!f.Computed) {
    return "<p class=\"note\">Probability that the pick is overfit: no figure, as " +
           formatCount(o.JudgedRows) +
           (o.JudgedRows == 1 ? " row can" : " rows can") +
           " be judged; it takes 2 or more to pick one among them.</p>";
  }
  // data-value holds PBO through formatShortest, while the visible text rounds it to two decimals.
  std::string out =
      "<div class=\"oos\"><p class=\"pbo\" data-key=\"pbo\" data-value=\"" +
      formatShortest(f.PBO) + "\">Picked on half of the window, the best row kept <b class=\"" +
      roiClass(f.PickOOSMedian) + "\">" + signedOrDash(f.PickOOSMedian) +
      "</b> per trade on the other half (median of " + formatCount(f.Splits) +
      " splits; a typical row: " + signedOrDash(f.TypicalOOSMedian) +
      "). Probability that the pick is overfit: <b>" + formatFixed(f.PBO, 2) + "</b></p>";
  out += lambdaHistogram(f);
  out += "<p class=\"note\">How to read it: about 0.5, the pick is no better than a row taken "
         "at random; near 0, the pick holds out of sample. The window's candles are cut in 10 "
         "blocks (a trade's block: its exit candle × 10 ÷ the series' candles); for each of the " +
         formatCount(static_cast<int64_t>(f.Lambdas.size())) +
         " ways to take 5 blocks as in-sample, the row with the best in-sample mean per trade "
         "among the " + formatCount(f.Rows) +
         " rows that can be judged is ranked by its mean on the other 5 blocks (rank 1 the "
         "lowest, ties averaged; a row without a trade there counts 0); ω = rank ÷ (rows + 1), "
         "λ = ln(ω ÷ (1 − ω)); the probability is the share of splits with λ ≤ 0 (histogram: λ "
         "of each split, red at or below 0).</p></div>";
  return out;
}

// Empty without a trades file. A NaN Rho leaves data-value empty and shows a dash.
std::string halvesLine(const OutOfSample& o) {
  if (!o.HasTradesFile) return "";
  const HalvesCorrelation& h = o.Halves;
  return "<p class=\"note\" data-key=\"halves_rho\" data-value=\"" +
         (std::isnan(h.Rho) ? std::string() : formatShortest(h.Rho)) +
         "\">First half against second half of the window: rank correlation (Spearman) of the "
         "rows' mean per trade <b>" +
         (std::isnan(h.Rho) ? std::string("—") : formatSigned(h.Rho, 2)) + "</b> over " +
         formatCount(h.Rows) +
         " rows that can be judged and have a trade in each half (a trade's half: exit candle × "
         "2 below the series' candles, or not). A ranking that holds out of sample correlates; "
         "one that is noise does not (about 0).</p>";
}

}  // namespace

// Both parts go inside one section with the id "oos", whichever of overfitLine's cases applies.
std::string outOfSampleHTML(const OutOfSample& o) {
  return "<section id=\"oos\"><h2>Edge or luck: the pick out of sample</h2>" + overfitLine(o) +
         halvesLine(o) + "</section>";
}

}  // namespace corvane
