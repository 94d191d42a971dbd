// The inline SVG charts of the report page. See charts.h.

#include "charts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "combo_sections.h"
#include "format.h"
#include "rounding.h"
#include "schema.h"

namespace corvane {

namespace {

// Heatmap geometry, in CSS pixels.
constexpr int kCellW = 44;
constexpr int kCellH = 28;
// Cells are laid out on a pitch of kCellW + kCellGap = 46 pixels across and kCellH + kCellGap = 30
// pixels down, so each added threshold widens a panel by 46 and each added interval makes it 30
// taller.
constexpr int kCellGap = 2;
constexpr int kPanelLeft = 44;  // room for the interval labels
constexpr int kPanelTop = 50;   // room for the title and the threshold labels
constexpr int kPanelRight = 4;
constexpr int kPanelBottom = 4;

// Names in tooltips and the panels' aria labels are cut to this length.
constexpr size_t kMaxLabelBytes = 60;

// The legend's "no trades" swatch uses this same fill, so the swatch and the cells always match.
const char* const kEmptyFill = "#f1f3f5";   // a cell with lines but no trade
// heatCell starts every cell from this fill; the legend's "no lines" swatch draws the same white
// with the same dashed outline.
const char* const kAbsentFill = "#ffffff";  // a cell without any line


// The content goes in unchanged, so callers escape any text that is not a fixed literal; cls and
// anchor are always literals here.
std::string text(double x, double y, const std::string& cls, const std::string& anchor,
                 const std::string& escapedContent) {
  return "<text x=\"" + svgNumber(x) + "\" y=\"" + svgNumber(y) + "\" class=\"" + cls + "\" text-anchor=\"" +
         anchor + "\">" + escapedContent + "</text>";
}

// The totals of one heatmap cell.
struct Cell {
  bool present = false;  // some result line has this combination
  int64_t lines = 0;
  int64_t trades = 0;
  int64_t wins = 0;
  // Rounded the same way as in roiScale, so the cell's label, tooltip and colour all use one
  // value.
  double roi = 0;  // rounded to 2 decimals
};

// The lookup needs the strategy, the interval and the exact threshold double of the combination's
// key; a miss returns the default cell with present false and all counts zero.
Cell cellAt(const Report& r, const std::string& strategy, const std::string& interval,
            double threshold) {
  Cell c;
  auto it = r.Combos.find(ComboKey{strategy, interval, threshold});
  if (it == r.Combos.end()) return c;
  c.present = true;
  c.lines = it->second.Lines;
  c.trades = it->second.Trades;
  c.wins = it->second.Wins;
  c.roi = round2(sumValue(it->second.ROI));
  return c;
}

// The value range that the colour scale spans.
struct Scale {
  double lo = 0;
  double hi = 1;
};

// The scale is symmetric around 0 and reaches as far as the largest absolute rounded ROI among
// combinations that have trades. For example, ROIs of 3.456 and -12.3 give the scale [-12.3,
// 12.3].
Scale roiScale(const Report& r) {
  double maxAbs = 0;
  for (const auto& [key, tally] : r.Combos) {
    if (tally.Trades > 0) maxAbs = std::max(maxAbs, std::fabs(round2(sumValue(tally.ROI))));
  }
  // With no trades anywhere, or only zero ROIs, ±1 keeps the division by s.hi in colourFor away
  // from zero.
  if (maxAbs == 0) maxAbs = 1;
  return Scale{-maxAbs, maxAbs};
}

// Observed win rates, widened to whole 5% steps and at least 10% wide.
Scale winRateScale(const Report& r) {
  // The range starts inverted, so that the check below can tell when no combination has a trade.
  double lo = 1;
  double hi = 0;
  for (const auto& [key, tally] : r.Combos) {
    if (tally.Trades == 0) continue;
    const double wr = static_cast<double>(tally.Wins) / static_cast<double>(tally.Trades);
    lo = std::min(lo, wr);
    hi = std::max(hi, wr);
  }
  // No trades at all: the full 0 to 100% range.
  if (lo > hi) return Scale{0, 1};
  // In whole steps of 5 points, counted as integers so that no rounding of
  // the step can bring the top below the largest rate.
  int loStep = static_cast<int>(std::floor(lo * 20));
  // Rates times 20 count 5-point steps. For example, rates 0.43 and 0.61 give steps 8 and 13,
  // which is a scale of 40% to 65%.
  int hiStep = static_cast<int>(std::ceil(hi * 20));
  while (static_cast<double>(hiStep) / 20 < hi) hiStep++;
  while (static_cast<double>(loStep) / 20 > lo) loStep--;
  // A range narrower than two steps grows one step down, but not below 0, and then its top is
  // moved up to two steps above the bottom. For example, a single rate of 0.5 gives steps 10 and
  // 10, which become 9 and 11 (45% to 55%). A rate of 1.0 gives 20 and 20, which become 19 and 21;
  // the top is then capped at 20 and the bottom moved to 18 (90% to 100%).
  if (hiStep - loStep < 2) {
    loStep = std::max(0, loStep - 1);
    hiStep = std::max(hiStep, loStep + 2);
    if (hiStep > 20) {
      hiStep = 20;
      loStep = std::min(loStep, 18);
    }
  }
  return Scale{static_cast<double>(loStep) / 20, static_cast<double>(hiStep) / 20};
}

// ROI is divided by the scale's top, which puts 0 in the middle of the diverging colours at -1 to
// 1. A win rate becomes its position from lo to hi on the sequential colours; winRateScale never
// returns a range of zero width.
Rgb colourFor(HeatMetric metric, const Scale& s, double v) {
  if (metric == HeatMetric::ROI) return divergingColour(v / s.hi);
  return sequentialColour((v - s.lo) / (s.hi - s.lo));
}

// The text is returned unescaped; heatCell escapes it when it puts it into the title element.
// Names are cut to kMaxLabelBytes.
std::string cellTooltip(const std::string& strategy, const std::string& interval, double threshold,
                        const Cell& c) {
  std::string t = shortenText(strategy, kMaxLabelBytes) + " · " +
                  shortenText(interval, kMaxLabelBytes) + " · threshold " +
                  formatShortest(threshold) + "\n";
  if (!c.present) return t + "no result lines";
  if (c.trades == 0) {
    return t + "no trades (" + formatCount(c.lines) + " result lines)";
  }
  // Reached only when trades > 0, so the division is defined.
  const double wr = static_cast<double>(c.wins) / static_cast<double>(c.trades);
  return t + "realized ROI " + formatSigned(c.roi, 2) + "%\n" + formatCount(c.trades) +
         " trades, " + formatCount(c.wins) + " wins, win rate " + formatPercent(wr, 1) + "\n" +
         formatCount(c.lines) + " result lines";
}

// A cell has one of three looks. Without lines it is white with a dashed outline. With lines but
// no trades it gets the empty fill, labelled with a dash for ROI and left blank for win rate, as
// the legend says. Otherwise its fill and label come from its value on the shared scale.
std::string heatCell(HeatMetric metric, const Scale& scale, const std::string& strategy,
                     const std::string& interval, double threshold, const Cell& c, double x,
                     double y) {
  std::string fill = kAbsentFill;
  std::string label;
  std::string labelColour = "#8c959f";
  if (c.present && c.trades == 0) {
    fill = kEmptyFill;
    if (metric == HeatMetric::ROI) label = "–";
  } else if (c.present) {
    const double v = metric == HeatMetric::ROI
                         ? c.roi
                         : static_cast<double>(c.wins) / static_cast<double>(c.trades);
    const Rgb colour = colourFor(metric, scale, v);
    fill = hexColour(colour);
    // The label colour is chosen against the fill, so the value stays readable on dark cells.
    labelColour = textColourOn(colour);
    label = metric == HeatMetric::ROI ? formatCompact(v) : formatPercent(v, 0);
  }
  // The tooltip is an SVG title element, shown when hovering over the cell's group.
  std::string out = "<g class=\"cell\"><title>" +
                    escapeHTML(cellTooltip(strategy, interval, threshold, c)) + "</title>";
  out += "<rect x=\"" + svgNumber(x) + "\" y=\"" + svgNumber(y) + "\" width=\"" + svgNumber(kCellW) + "\" height=\"" +
         svgNumber(kCellH) + "\" rx=\"3\" fill=\"" + fill + "\"";
  if (!c.present) out += " stroke=\"#d0d7de\" stroke-dasharray=\"3 2\"";
  out += "/>";
  if (!label.empty()) {
    // The label is centred across the cell; the + 4 moves its baseline down so the text sits
    // roughly in the middle of the cell's height.
    out += "<text x=\"" + svgNumber(x + kCellW / 2.0) + "\" y=\"" + svgNumber(y + kCellH / 2.0 + 4) +
           "\" class=\"cell-value\" text-anchor=\"middle\" fill=\"" + labelColour + "\">" +
           escapeHTML(label) + "</text>";
  }
  return out + "</g>";
}

// A linear search that returns the first window with this interval's name, or 0 when none has it;
// heatPanel then draws the interval label on a single line.
int64_t windowOf(const std::vector<IntervalWindow>& windows, const std::string& interval) {
  for (const IntervalWindow& w : windows) {
    if (w.Interval == interval) return w.Minutes;
  }
  return 0;
}

// One panel per strategy, with thresholds as columns and intervals as rows. For 3 thresholds and 2
// intervals the SVG is 44 + 3*46 + 4 = 186 pixels wide and 50 + 2*30 + 4 = 114 pixels high.
std::string heatPanel(const Report& r, const HeatmapAxes& axes, const std::string& strategy,
                      HeatMetric metric, const Scale& scale,
                      const std::vector<IntervalWindow>& windows,
                      const std::vector<const ComboFigures*>& linked) {
  const size_t cols = axes.Thresholds.size();
  const size_t rows = axes.Intervals.size();
  const int width = kPanelLeft + static_cast<int>(cols) * (kCellW + kCellGap) + kPanelRight;
  const int height = kPanelTop + static_cast<int>(rows) * (kCellH + kCellGap) + kPanelBottom;
  const std::string metricName = metric == HeatMetric::ROI ? "realized ROI" : "win rate";
  // The data-metric attribute holds "roi" or keys::winRate, matching the metric drawn.
  const std::string metricKey(metric == HeatMetric::ROI ? std::string_view("roi") : keys::winRate);

  std::string out = "<figure class=\"panel\"><svg class=\"heatmap\" data-metric=\"" + metricKey +
                    "\" width=\"" + svgNumber(width) + "\" height=\"" + svgNumber(height) + "\" viewBox=\"0 0 " +
                    svgNumber(width) + " " + svgNumber(height) + "\" role=\"img\" aria-label=\"" +
                    escapeHTML(metricName + " of " + shortenText(strategy, kMaxLabelBytes) +
                               " by interval and threshold") +
                    "\">";
  // The title is cut tighter, to 48 bytes, than the 60-byte names in tooltips and aria labels.
  out += text(kPanelLeft, 16, "panel-title", "start", escapeHTML(shortenText(strategy, 48)));
  // The caption is centred over the cell area to the right of the interval labels.
  out += text(kPanelLeft + (width - kPanelLeft) / 2.0, 31, "axis-caption", "middle", "threshold");
  for (size_t c = 0; c < cols; c++) {
    const double x = kPanelLeft + static_cast<double>(c) * (kCellW + kCellGap) + kCellW / 2.0;
    // Threshold labels sit 6 pixels above the first row, centred on their columns.
    out += text(x, kPanelTop - 6, "axis-label", "middle",
                escapeHTML(formatShortest(axes.Thresholds[c])));
  }
  for (size_t i = 0; i < rows; i++) {
    const double y = kPanelTop + static_cast<double>(i) * (kCellH + kCellGap);
    const int64_t window = windowOf(windows, axes.Intervals[i]);
    // An interval with a window takes two lines in its row, its name at y + 11 and the window at y
    // + 24; otherwise its name alone is centred on the row.
    if (window > 0) {
      out += text(kPanelLeft - 6, y + 11, "axis-label", "end",
                  escapeHTML(shortenText(axes.Intervals[i], 5)));
      out += text(kPanelLeft - 6, y + 24, "axis-window", "end", shortWindowText(window));
    } else {
      out += text(kPanelLeft - 8, y + kCellH / 2.0 + 4, "axis-label", "end",
                  escapeHTML(shortenText(axes.Intervals[i], 5)));
    }
    for (size_t c = 0; c < cols; c++) {
      const double x = kPanelLeft + static_cast<double>(c) * (kCellW + kCellGap);
      const Cell cell = cellAt(r, strategy, axes.Intervals[i], axes.Thresholds[c]);
      // A skipped cell leaves a gap in the grid, so the dashed look heatCell gives absent cells is
      // not used here.
      if (!cell.present) continue;  // only combinations with lines are drawn
      // A cell of a combination with a section links to it.
      const std::string anchor =
          sectionAnchor(linked, ComboKey{strategy, axes.Intervals[i], axes.Thresholds[c]});
      // An empty anchor means the combination has no section, and the cell is drawn without a
      // link.
      if (!anchor.empty()) out += "<a href=\"#" + escapeHTML(anchor) + "\">";
      out += heatCell(metric, scale, strategy, axes.Intervals[i], axes.Thresholds[c], cell, x, y);
      if (!anchor.empty()) out += "</a>";
    }
  }
  return out + "</svg></figure>";
}

// The gradient's 9 stops and the 5 ticks, at quarters, take their colours and values from
// colourFor and the same scale as the cells, so the bar matches the panels. The gradient id
// differs per metric, so that two legends on one page each refer to their own gradient.
std::string heatLegend(HeatMetric metric, const Scale& scale) {
  constexpr double barX = 12, barY = 8, barW = 320, barH = 14;
  const std::string id = metric == HeatMetric::ROI ? "legend-roi" : "legend-win-rate";
  std::string out =
      "<svg class=\"legend\" width=\"640\" height=\"48\" viewBox=\"0 0 640 48\" "
      "role=\"img\" aria-label=\"colour legend\"><defs><linearGradient id=\"" +
      id + "\" x1=\"0\" x2=\"1\" y1=\"0\" y2=\"0\">";
  for (int k = 0; k <= 8; k++) {
    const double t = k / 8.0;
    const double v = scale.lo + (scale.hi - scale.lo) * t;
    out += "<stop offset=\"" + svgNumber(t * 100) + "%\" stop-color=\"" +
           hexColour(colourFor(metric, scale, v)) + "\"/>";
  }
  out += "</linearGradient></defs>";
  out += "<rect x=\"" + svgNumber(barX) + "\" y=\"" + svgNumber(barY) + "\" width=\"" + svgNumber(barW) +
         "\" height=\"" + svgNumber(barH) + "\" rx=\"2\" fill=\"url(#" + id + ")\"/>";
  for (int k = 0; k <= 4; k++) {
    const double t = k / 4.0;
    const double v = scale.lo + (scale.hi - scale.lo) * t;
    const double x = barX + barW * t;
    out += "<line x1=\"" + svgNumber(x) + "\" x2=\"" + svgNumber(x) + "\" y1=\"" + svgNumber(barY + barH) + "\" y2=\"" +
           svgNumber(barY + barH + 4) + "\" stroke=\"#57606a\"/>";
    // ROI ticks get whole percents once the scale reaches 100, and one decimal below that. For
    // example, a scale of ±12.3 puts ticks at -12.3, -6.15, 0, 6.15 and 12.3.
    const std::string label = metric == HeatMetric::ROI
                                  ? formatSigned(v, std::fabs(scale.hi) >= 100 ? 0 : 1) + "%"
                                  : formatPercent(v, 0);
    // The end labels are anchored to the start and the end, so they do not run past the ends of
    // the bar.
    out += text(x, barY + barH + 16, "axis-label",
                k == 0   ? "start"
                : k == 4 ? "end"
                         : "middle",
                escapeHTML(label));
  }
  // The two swatches sit 28 pixels after the bar, 150 pixels apart.
  double x = barX + barW + 28;
  out += "<rect x=\"" + svgNumber(x) + "\" y=\"" + svgNumber(barY) +
         "\" width=\"22\" height=\"14\" rx=\"2\" fill=\"" + kEmptyFill + "\"/>";
  out += text(x + 30, barY + 11, "axis-label", "start",
              metric == HeatMetric::ROI ? "no trades" : "no trades (blank)");
  x += 150;
  out += "<rect x=\"" + svgNumber(x) + "\" y=\"" + svgNumber(barY) +
         "\" width=\"22\" height=\"14\" rx=\"2\" fill=\"#ffffff\" stroke=\"#d0d7de\" "
         "stroke-dasharray=\"3 2\"/>";
  out += text(x + 30, barY + 11, "axis-label", "start", "no lines (left out)");
  return out + "</svg>";
}

// A round step near x > 0: 1, 2, 2.5 or 5 times a power of ten.
double niceStep(double x) {
  // For example, 37 has power 10 and f = 3.7, which rounds up to 5, giving 50. For 0.23, f = 2.3
  // rounds up to 2.5, giving 0.25. An f above 5 becomes the next power of ten.
  const double power = std::pow(10.0, std::floor(std::log10(x)));
  const double f = x / power;
  const double nice = f <= 1 ? 1 : f <= 2 ? 2 : f <= 2.5 ? 2.5 : f <= 5 ? 5 : 10;
  return nice * power;
}

// Where the exit reasons of the backtest sort: the order of its exit tests,
// then any other text.
size_t exitReasonOrder(const std::string& reason) {
  const auto& known = exitReasons::inTestOrder;
  // A reason that is not known gets inTestOrder.size(), so it sorts after every known one.
  return static_cast<size_t>(std::find(known.begin(), known.end(), reason) - known.begin());
}

// The width of the bins over [lo, hi]: a round step near the span divided by
// targetBins, or 1 when that is not a positive finite number (all values
// equal, or a span so small that its power of ten underflows to 0).
double binWidth(double lo, double hi, int targetBins) {
  // Divided before subtracting, so that extreme values cannot overflow.
  const double span = hi / targetBins - lo / targetBins;
  // For example, lo = -37, hi = 83 and 20 bins give a span of 4.15 + 1.85 = 6, so f = 6 rounds up
  // to 10, and the width is 10.
  const double width = span > 0 ? niceStep(span) : 0;
  return width > 0 && std::isfinite(width) ? width : 1;
}

}  // namespace

// A number for an SVG attribute: one decimal at most.
std::string svgNumber(double v) {
  // The number is printed with one decimal and a trailing ".0" is dropped, so 186.0 becomes "186"
  // while 4.5 stays "4.5".
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  std::string s(buf);
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}

// The result is the first d at which width × 10^d is whole within a relative 1e-9. For example, 50
// gives 0, 0.25 gives 2 and 0.005 gives 3. A width that is not positive or not finite gives 0.
int binDecimals(double width) {
  // The width is 1, 2, 2.5 or 5 times a power of ten: the decimals of that
  // power, and one more for 2.5.
  if (!(width > 0) || !std::isfinite(width)) return 0;
  for (int d = 0; d <= 330; d++) {
    const double scaled = width * std::pow(10.0, d);
    if (std::fabs(scaled - std::round(scaled)) <= 1e-9 * scaled) return d;
  }
  return 330;
}

std::string binEdgeLabel(double edge, int decimals) {
  // Up to 6 decimals the edge is shown in fixed notation with exactly the bin width's decimals.
  if (decimals <= 6) return formatFixed(edge, decimals);
  // Too fine for fixed notation: as many significant digits as the edge has
  // above the bin width's last decimal.
  const double a = std::fabs(edge);
  const int above = a > 0 ? static_cast<int>(std::floor(std::log10(a))) : -decimals;
  // For example, an edge of 0.00012345 with 8 decimals has above = -4, so 5 significant digits:
  // "0.00012345". An edge of 0 gets above = -decimals and thus 1 digit.
  const int digits = std::clamp(above + decimals + 1, 1, 17);
  char buf[64];
  // Mapping -0 to 0 keeps the label from reading "-0".
  std::snprintf(buf, sizeof buf, "%.*g", digits, edge == 0 ? 0.0 : edge);
  return buf;
}

// For example, 90 gives "90m", 150 gives "2.5h", 240 gives "4h" and 4320 (72 hours) gives "3d".
std::string shortWindowText(int64_t minutes) {
  if (minutes < 120) return std::to_string(minutes) + "m";
  const auto oneDecimal = [](double v) {
    std::string t = formatFixed(v, 1);
    if (t.size() > 2 && t.compare(t.size() - 2, 2, ".0") == 0) t.resize(t.size() - 2);
    return t;
  };
  const double hours = static_cast<double>(minutes) / 60;
  if (hours < 72) return oneDecimal(hours) + "h";
  return oneDecimal(hours / 24) + "d";
}

std::string heatmapPanels(const Report& r, const HeatmapAxes& axes, HeatMetric metric,
                          const std::vector<IntervalWindow>& windows,
                          const std::vector<const ComboFigures*>& linked) {
  // One scale serves all strategy panels, so equal colours mean equal values across panels; the
  // legend drawn after them shows that scale.
  const Scale scale = metric == HeatMetric::ROI ? roiScale(r) : winRateScale(r);
  std::string out = "<div class=\"panels\">";
  for (const std::string& strategy : axes.Strategies) {
    out += heatPanel(r, axes, strategy, metric, scale, windows, linked);
  }
  out += "</div>";
  return out + heatLegend(metric, scale);
}

// For example, the values -3, 0, 0.4 and 12 with 10 target bins give a width of 2, bins from -2 to
// 6, and Start -4. Here 0 lands in bin 1 ([-2, 0)), 0.4 in bin 2, and 12 in the last bin ([12,
// 14)).
Histogram binValues(const std::vector<double>& values, int targetBins) {
  Histogram h;
  if (values.empty()) return h;
  const auto [minIt, maxIt] = std::minmax_element(values.begin(), values.end());
  const double lo = *minIt;
  const double hi = *maxIt;
  h.Width = binWidth(lo, hi, targetBins);
  // Bins hold [edge, next edge), but a trade at exactly 0 is a loss: it goes
  // to the bin that ends at 0, drawn as losses.
  const auto binOf = [&h](double v) { return v == 0 ? -1.0 : std::floor(v / h.Width); };
  const double first = binOf(lo);
  const double last = binOf(hi);
  if (!std::isfinite(first) || !std::isfinite(last)) {
    // Values that are not finite: one bin holds them all.
    h.Width = 1;
    h.Counts.assign(1, static_cast<int64_t>(values.size()));
    return h;
  }
  h.Start = first * h.Width;
  // The number of bins is capped at four times targetBins; the clamp below counts any value past
  // the cap in the last bin.
  const double bins = std::clamp(last - first + 1, 1.0, 4.0 * targetBins);
  h.Counts.assign(static_cast<size_t>(bins), 0);
  for (double v : values) {
    const double index = std::clamp(binOf(v) - first, 0.0, bins - 1);
    // A NaN index is counted in the first bin.
    h.Counts[static_cast<size_t>(std::isnan(index) ? 0 : index)]++;
  }
  return h;
}

// The histogram is drawn from h.Start in steps of h.Width, one bar per count, with gains and
// losses told apart by each bin's upper edge.
std::string roiHistogramSVG(const Histogram& h) {
  constexpr double width = 640, height = 300;
  constexpr double left = 56, right = 16, top = 16, bottom = 44;
  const double plotW = width - left - right;
  const double plotH = height - top - bottom;
  const size_t n = h.Counts.size();
  int64_t maxCount = 1;
  for (int64_t c : h.Counts) maxCount = std::max(maxCount, c);
  // The count axis steps by a whole round number near a fifth of the largest count. For example,
  // 37 gives 7.4, rounded up to 10, so the grid runs 0, 10, 20, 30, 40. Starting maxCount at 1
  // keeps yMax positive for an empty histogram.
  const double yStep = std::max(1.0, std::ceil(niceStep(static_cast<double>(maxCount) / 5)));
  const double yMax = std::ceil(static_cast<double>(maxCount) / yStep) * yStep;

  std::string out = "<svg class=\"histogram\" width=\"" + svgNumber(width) + "\" height=\"" + svgNumber(height) +
                    "\" viewBox=\"0 0 " + svgNumber(width) + " " + svgNumber(height) +
                    "\" role=\"img\" aria-label=\"histogram of trade realized ROI\">";
  for (double v = 0; v <= yMax; v += yStep) {
    const double y = top + plotH - plotH * v / yMax;
    out += "<line x1=\"" + svgNumber(left) + "\" x2=\"" + svgNumber(left + plotW) + "\" y1=\"" + svgNumber(y) +
           "\" y2=\"" + svgNumber(y) + "\" class=\"grid\"/>";
    out += text(left - 8, y + 4, "axis-label", "end", formatCount(static_cast<int64_t>(v)));
  }
  const double barW = n == 0 ? 0 : plotW / static_cast<double>(n);
  // Label every k-th edge so that labels stay at least 44 pixels apart.
  const size_t labelEvery =
      std::max<size_t>(1, static_cast<size_t>(std::ceil(44 / std::max(barW, 1.0))));
  const int decimals = binDecimals(h.Width);
  for (size_t i = 0; i < n; i++) {
    const double lo = h.Start + static_cast<double>(i) * h.Width;
    const double hi = lo + h.Width;
    const double x = left + static_cast<double>(i) * barW;
    const double barH = plotH * static_cast<double>(h.Counts[i]) / yMax;
    // A bin whose upper edge is at most 0 counts as losses; this includes the bin that binValues
    // gives trades of exactly 0.
    const char* cls = hi <= 0 ? "bar loss" : "bar gain";
    out +=
        "<g><title>" +
        escapeHTML("ROI " + binEdgeLabel(lo, decimals) + "% to " + binEdgeLabel(hi, decimals) +
                   "%: " + formatCount(h.Counts[i]) + " trades") +
        "</title><rect class=\"" + cls + "\" x=\"" + svgNumber(x + 1) + "\" y=\"" +
        svgNumber(top + plotH - barH) + "\" width=\"" + svgNumber(std::max(barW - 2, 1.0)) + "\" height=\"" +
        svgNumber(barH) + "\"/></g>";
  }
  for (size_t i = 0; i <= n; i++) {
    const double edge = h.Start + static_cast<double>(i) * h.Width;
    // The edge within half a bin of 0 always gets a zero tick and the label 0, even off the
    // labelEvery pattern, hiding the rounding left by Start + i × Width.
    const bool isZero = std::fabs(edge) < h.Width / 2;
    if (i % labelEvery != 0 && !isZero) continue;
    const double x = left + static_cast<double>(i) * barW;
    out += "<line x1=\"" + svgNumber(x) + "\" x2=\"" + svgNumber(x) + "\" y1=\"" + svgNumber(top + plotH) + "\" y2=\"" +
           svgNumber(top + plotH + 5) + "\" class=\"" + (isZero ? "zero" : "tick") + "\"/>";
    out +=
        text(x, top + plotH + 18, "axis-label", "middle", binEdgeLabel(isZero ? 0 : edge, decimals));
  }
  out += "<line x1=\"" + svgNumber(left) + "\" x2=\"" + svgNumber(left + plotW) + "\" y1=\"" + svgNumber(top + plotH) +
         "\" y2=\"" + svgNumber(top + plotH) + "\" class=\"axis\"/>";
  out += text(left + plotW / 2, height - 6, "axis-caption", "middle",
              "realized ROI of the trade, % of margin");
  return out + "</svg>";
}

// Rows are sorted as the known reasons in test order, then the others by count from largest, then
// by name. The bars point into reasons and into the local rest, which both outlive the drawing.
std::string exitReasonsSVG(const std::map<std::string, ExitReasonTally>& reasons,
                           const ExitReasonTally& others, int64_t total) {
  std::vector<std::pair<std::string, const ExitReasonTally*>> rows;
  for (const auto& [name, tally] : reasons) rows.emplace_back(name, &tally);
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    const size_t oa = exitReasonOrder(a.first);
    const size_t ob = exitReasonOrder(b.first);
    if (oa != ob) return oa < ob;
    if (a.second->Count != b.second->Count) return a.second->Count > b.second->Count;
    return a.first < b.first;
  });
  // The known reasons and a few others get a bar each, the rest one bar.
  constexpr size_t kOtherBars = 5;
  const size_t known = static_cast<size_t>(std::count_if(rows.begin(), rows.end(), [](const auto& row) {
    return exitReasonOrder(row.first) < exitReasons::inTestOrder.size();
  }));
  ExitReasonTally rest = others;
  // Only rows other than the known ones are popped, smallest counts first, until at most
  // kOtherBars of them remain; their counts and ROI terms are merged into rest, which starts from
  // others.
  while (rows.size() > known + kOtherBars) {
    rest.Count += rows.back().second->Count;
    // Each partial term of the popped ROI sum is added into rest, rather than its total value.
    for (double p : rows.back().second->ROI.partials) addTerm(rest.ROI, p);
    rows.pop_back();
  }
  // The merged bar is added last, and only when it holds trades.
  if (rest.Count > 0) rows.emplace_back("(other reasons)", &rest);
  constexpr double labelW = 140, barMax = 280, rowH = 30, top = 8;
  const double width = labelW + barMax + 240;
  // The rows are 30 pixels each, plus an 8-pixel margin above and below; the width is 660.
  const double height = top * 2 + rowH * static_cast<double>(rows.size());
  int64_t maxCount = 1;
  for (const auto& row : rows) maxCount = std::max(maxCount, row.second->Count);

  std::string out = "<svg class=\"bars\" width=\"" + svgNumber(width) + "\" height=\"" + svgNumber(height) +
                    "\" viewBox=\"0 0 " + svgNumber(width) + " " + svgNumber(height) +
                    "\" role=\"img\" aria-label=\"trades by exit reason\">";
  for (size_t i = 0; i < rows.size(); i++) {
    const auto& [name, tally] = rows[i];
    const double y = top + rowH * static_cast<double>(i);
    // Bar lengths scale to the largest count, with at least 1 pixel so that a small count still
    // shows.
    const double w =
        std::max(1.0, barMax * static_cast<double>(tally->Count) / static_cast<double>(maxCount));
    const double share =
        total > 0 ? static_cast<double>(tally->Count) / static_cast<double>(total) : 0;
    const double mean = sumValue(tally->ROI) / static_cast<double>(tally->Count);
    const std::string detail = formatCount(tally->Count) + " (" + formatPercent(share, 1) +
                               ") · mean ROI " + formatSigned(mean, 2) + "%";
    out += "<g><title>" + escapeHTML(name + ": " + detail) + "</title>";
    out +=
        text(labelW - 10, y + rowH / 2 + 4, "bar-label", "end", escapeHTML(shortenText(name, 20)));
    out += "<rect class=\"bar reason\" x=\"" + svgNumber(labelW) + "\" y=\"" + svgNumber(y + 5) + "\" width=\"" +
           svgNumber(w) + "\" height=\"" + svgNumber(rowH - 10) + "\" rx=\"2\"/>";
    out += text(labelW + w + 8, y + rowH / 2 + 4, "bar-value", "start", escapeHTML(detail));
    out += "</g>";
  }
  return out + "</svg>";
}

}  // namespace corvane
