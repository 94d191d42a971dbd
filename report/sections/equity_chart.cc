// The equity curve and its drawdown as inline SVG. See equity_chart.h.

#include "equity_chart.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "charts.h"
#include "format.h"

namespace corvane {

namespace {

// The plot spans 560 − 64 − 12 = 484 units across. Vertically, 12 + 160 + 26 + 64 + 22 = 284: the
// equity band, a gap holding the drawdown caption, the drawdown band, and room for the trade
// labels.
constexpr double kWidth = 560, kLeft = 64, kRight = 12;
constexpr double kTop = 12, kEquityH = 160, kGap = 26, kDrawdownH = 64, kBottom = 22;

// The indexes of the points drawn (0 is the start at 0, i the point after
// trade i): all of them, or the lowest and the highest of each run.
std::vector<size_t> drawnIndexes(const std::vector<double>& v) {
  // One more point than values, because index 0 is the start at 0 before any trade.
  const size_t n = v.size() + 1;
  std::vector<size_t> out;
  if (n <= kMaxEquityPoints) {
    for (size_t i = 0; i < n; i++) out.push_back(i);
    return out;
  }
  const auto at = [&](size_t i) { return i == 0 ? 0.0 : v[i - 1]; };
  // 400 runs of about n / 400 points each. For example, with n = 1001, run 0 covers indexes [0, 2)
  // and run 1 covers [2, 5). Each run contributes its low and high point, in index order so the x
  // coordinates keep rising; a flat run gives one point.
  const size_t runs = kMaxEquityPoints / 2;
  for (size_t r = 0; r < runs; r++) {
    const size_t from = n * r / runs, to = n * (r + 1) / runs;
    size_t lo = from, hi = from;
    for (size_t i = from; i < to; i++) {
      if (at(i) < at(lo)) lo = i;
      if (at(i) > at(hi)) hi = i;
    }
    out.push_back(std::min(lo, hi));
    if (lo != hi) out.push_back(std::max(lo, hi));
  }
  // The final point is added when the last run's low and high missed it, so the line always ends
  // at the curve's final value.
  if (out.back() != n - 1) out.push_back(n - 1);
  return out;
}

std::string label(double x, double y, const char* anchor, const std::string& text) {
  return "<text x=\"" + svgNumber(x) + "\" y=\"" + svgNumber(y) + "\" class=\"axis-label\" text-anchor=\"" +
         anchor + "\">" + text + "</text>";
}

std::string hline(double x1, double x2, double y, const char* cls) {
  return "<line x1=\"" + svgNumber(x1) + "\" x2=\"" + svgNumber(x2) + "\" y1=\"" + svgNumber(y) + "\" y2=\"" + svgNumber(y) +
         "\" class=\"" + cls + "\"/>";
}

}  // namespace

// Draws the curve from drawnIndexes, with the drawdown band filled under it at the same indexes.
// When MaxDrawdown is above 0, the peak and trough at e.PeakIndex and e.TroughIndex are marked,
// indexed like `at` (0 being the start).
std::string equitySVG(const EquityCurve& e) {
  const std::vector<double>& v = e.Points;
  const auto at = [&](size_t i) { return i == 0 ? 0.0 : v[i - 1]; };
  // The fall from the running peak after each point.
  std::vector<double> under(v.size() + 1, 0);
  // peak, lo and hi start at 0, the curve's starting value, so the 0 line is always inside the
  // equity band.
  double peak = 0, lo = 0, hi = 0;
  for (size_t i = 1; i <= v.size(); i++) {
    peak = std::max(peak, at(i));
    under[i] = at(i) - peak;
    lo = std::min(lo, at(i));
    hi = std::max(hi, at(i));
  }
  // A flat curve would make hi − lo zero and y divide by zero, so the band is given a span of 1.
  if (hi - lo <= 0) hi = lo + 1;
  // The drawdown band's floor. It falls back to −1 when there is no drawdown, so yd never divides
  // by zero.
  const double ddLo = e.MaxDrawdown > 0 ? -e.MaxDrawdown : -1;
  const double plotW = kWidth - kLeft - kRight;
  const double height = kTop + kEquityH + kGap + kDrawdownH + kBottom;
  const double ddTop = kTop + kEquityH + kGap;
  // Clamped to 1 so an empty curve does not divide by zero. With v.size() trades, x(0) is the left
  // edge and x(v.size()) the right edge.
  const double n = static_cast<double>(std::max<size_t>(v.size(), 1));
  const auto x = [&](size_t i) { return kLeft + plotW * static_cast<double>(i) / n; };
  const auto y = [&](double p) { return kTop + kEquityH * (hi - p) / (hi - lo); };
  // d is zero or negative and ddLo negative, so the offset grows downward. For example, with
  // MaxDrawdown 5, d = −2.5 lands at ddTop + 32, half the band.
  const auto yd = [&](double d) { return ddTop + kDrawdownH * d / ddLo; };

  std::string out = "<svg class=\"equity\" width=\"" + svgNumber(kWidth) + "\" height=\"" + svgNumber(height) +
                    "\" viewBox=\"0 0 " + svgNumber(kWidth) + " " + svgNumber(height) +
                    "\" role=\"img\" aria-label=\"cumulative realized ROI after each trade, "
                    "and its drawdown\">";
  out += hline(kLeft, kLeft + plotW, y(hi), "grid") + hline(kLeft, kLeft + plotW, y(lo), "grid");
  out += hline(kLeft, kLeft + plotW, y(0), "zero");
  // The top and bottom of the scale, where they do not crowd the 0 line.
  constexpr double kLabelRoom = 14;
  // The hi and lo labels are skipped when they would sit closer than 14 units to the 0 label.
  out += label(kLeft - 6, y(0) + 4, "end", "0");
  if (y(0) - y(hi) >= kLabelRoom) out += label(kLeft - 6, y(hi) + 4, "end", formatSigned(hi, 2));
  if (y(lo) - y(0) >= kLabelRoom) out += label(kLeft - 6, y(lo) + 4, "end", formatSigned(lo, 2));
  // The area polygon starts on the drawdown band's zero line, follows the fall from peak at each
  // drawn index, and is closed back to the zero line at the last x below.
  std::string line, area = svgNumber(x(0));
  area += ',';
  area += svgNumber(yd(0));
  for (size_t i : drawnIndexes(v)) {
    if (!line.empty()) line += ' ';
    line += svgNumber(x(i));
    line += ',';
    line += svgNumber(y(at(i)));
    area += ' ';
    area += svgNumber(x(i));
    area += ',';
    area += svgNumber(yd(under[i]));
  }
  area += ' ';
  area += svgNumber(x(v.size()));
  area += ',';
  area += svgNumber(yd(0));
  out += "<polyline class=\"equity-line\" fill=\"none\" points=\"" + line + "\"/>";
  if (e.MaxDrawdown > 0) {
    out += "<circle class=\"dd-mark\" cx=\"" + svgNumber(x(e.PeakIndex)) + "\" cy=\"" +
           svgNumber(y(at(e.PeakIndex))) + "\" r=\"3.5\"><title>peak " +
           formatSigned(at(e.PeakIndex), 2) + "</title></circle>";
    out += "<circle class=\"dd-mark\" cx=\"" + svgNumber(x(e.TroughIndex)) + "\" cy=\"" +
           svgNumber(y(at(e.TroughIndex))) + "\" r=\"3.5\"><title>trough " +
           formatSigned(at(e.TroughIndex), 2) + "</title></circle>";
  }
  out += label(kLeft, ddTop - 6, "start",
               "Equity-curve drawdown: " + formatFixed(e.MaxDrawdown, 2) +
                   " ROI points at the deepest");
  out += hline(kLeft, kLeft + plotW, yd(0), "zero");
  out += "<polygon class=\"drawdown\" points=\"" + area + "\"/>";
  // The band's floor is labelled with ddLo, which is −1 when there is no drawdown.
  out += label(kLeft - 6, yd(ddLo) + 4, "end", formatSigned(ddLo, 2));
  out += label(kLeft, height - 6, "start", "trade 1");
  out += label(kLeft + plotW, height - 6, "end",
               "trade " + formatCount(static_cast<int64_t>(v.size())) + ", by exit time");
  return out + "</svg>";
}

}  // namespace corvane
