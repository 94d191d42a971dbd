// The chart of one series as static SVG. See chart_svg.h. Coordinates are
// written to one decimal in a 1000-unit-wide view box: the page holds up
// to two dozen charts of a few hundred candles each.

#include "chart_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <tuple>

#include "chart_axis.h"
#include "json_writer.h"
#include "format.h"
#include "rounding.h"

namespace corvane {

namespace {

constexpr double kWidth = 1000;
constexpr double kLeft = 8;
constexpr double kRight = 76;  // price and panel labels
constexpr double kPlotW = kWidth - kLeft - kRight;
constexpr double kTop = 8;
constexpr double kPriceH = 240;
constexpr double kRowH = 16;
constexpr double kGap = 10;
constexpr double kRsiH = 64;
constexpr double kMacdH = 72;
constexpr double kAxisH = 22;
// The RSI levels the entry rules compare with: a long enters at 40 or
// below, a short at 60 or above.
constexpr double kRsiLevels[] = {40, 60};

struct Frame {
  double top = 0;
  double height = 0;
  double lo = 0;  // value at the bottom
  double hi = 1;  // value at the top
};

double yOf(const Frame& f, double v) { return f.top + (f.hi - v) / (f.hi - f.lo) * f.height; }

struct Layout {
  size_t n = 0;
  double step = 1;  // candle spacing
  Frame price, rsi, macd;
  double rowsTop = 0;
  double axisTop = 0;
  double height = 0;
};

double xOf(const Layout& l, int64_t i) { return kLeft + (static_cast<double>(i) + 0.5) * l.step; }

// The range of the values, widened by a margin; a range around the value
// when all are equal.
void fitRange(Frame& f, double lo, double hi) {
  if (!(hi > lo)) {
    const double pad = std::fabs(lo) > 0 ? std::fabs(lo) * 0.01 : 1;
    lo -= pad;
    hi += pad;
  }
  const double pad = (hi - lo) * 0.04;
  f.lo = lo - pad;
  f.hi = hi + pad;
}

void widen(double v, double& lo, double& hi) {
  if (std::isfinite(v)) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
}

Layout layoutFor(const ChartSeries& s, size_t rows) {
  Layout l;
  l.n = s.Candles.size();
  l.step = kPlotW / static_cast<double>(std::max<size_t>(l.n, 1));
  double lo = INFINITY, hi = -INFINITY;
  for (const Candle& c : s.Candles) {
    widen(c.Low, lo, hi);
    widen(c.High, lo, hi);
  }
  if (!(lo <= hi)) lo = hi = 0;
  l.price.top = kTop;
  l.price.height = kPriceH;
  fitRange(l.price, lo, hi);
  l.rowsTop = kTop + kPriceH + 6;
  l.rsi = Frame{l.rowsTop + static_cast<double>(rows) * kRowH + kGap, kRsiH, 0, 100};
  double m = 0;
  for (const auto* v : {&s.MacdLine, &s.In.sig, &s.In.hist}) {
    for (double x : *v) {
      if (std::isfinite(x)) m = std::max(m, std::fabs(x));
    }
  }
  if (!(m > 0)) m = 1;
  l.macd = Frame{l.rsi.top + kRsiH + kGap, kMacdH, -m * 1.05, m * 1.05};
  l.axisTop = l.macd.top + kMacdH;
  l.height = l.axisTop + kAxisH;
  return l;
}

// A label of a value with enough decimals for ticks `step` apart.
std::string tickLabel(double v, double step) {
  int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
  decimals = std::clamp(decimals, 0, 10);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  std::string s = buf;
  if (s.find_first_not_of("-0.") == std::string::npos) s = "0";
  return s;
}

std::string number(double v) {
  std::string out;
  if (!appendJSONNumber(&out, v)) out = "null";
  return out;
}

std::string text(double x, double y, const std::string& cls, const std::string& body,
                 const char* anchor = nullptr) {
  return "<text x=\"" + coord(x) + "\" y=\"" + coord(y) + "\" class=\"" + cls + "\"" +
         (anchor ? std::string(" text-anchor=\"") + anchor + "\"" : "") + ">" + body + "</text>";
}

std::string hLine(double y, const std::string& cls) {
  return "<path class=\"" + cls + "\" d=\"M" + coord(kLeft) + " " + coord(y) + "H" +
         coord(kLeft + kPlotW) + "\"/>";
}

std::string priceGrid(const Layout& l) {
  std::string out;
  const std::vector<double> ticks = roundTicks(l.price.lo, l.price.hi, 5);
  const double step = ticks.size() > 1 ? ticks[1] - ticks[0] : 1;
  for (double t : ticks) {
    const double y = yOf(l.price, t);
    out += hLine(y, "gl");
    out += text(kLeft + kPlotW + 4, y + 4, "al", tickLabel(t, step));
  }
  return out;
}

// A line through the defined values of v, broken at gaps.
std::string seriesPath(const Layout& l, const Frame& f, const std::vector<double>& v,
                       const std::string& cls) {
  std::string d;
  bool pen = false;
  for (size_t i = 0; i < v.size(); i++) {
    if (!std::isfinite(v[i])) {
      pen = false;
      continue;
    }
    d += pen ? " " : "M";
    d += coord(xOf(l, static_cast<int64_t>(i))) + " " + coord(yOf(f, v[i]));
    pen = true;
  }
  return d.empty() ? "" : "<path class=\"" + cls + "\" d=\"" + d + "\"/>";
}

std::string candlesSVG(const ChartSeries& s, const Layout& l) {
  std::string out = "<g class=\"cs\">";
  const double body = std::max(l.step * 0.6, 0.4);
  for (size_t i = 0; i < l.n; i++) {
    const Candle& c = s.Candles[i];
    const double x = xOf(l, static_cast<int64_t>(i));
    const double top = yOf(l.price, std::max(c.Open, c.Close));
    const double bottom = yOf(l.price, std::min(c.Open, c.Close));
    out += "<path class=\"";
    out += c.Close >= c.Open ? "u" : "d";
    out += "\" data-t=\"" + std::to_string(c.OpenTime) + "\"";
    if (std::isfinite(s.In.rsis[i])) out += " data-rsi=\"" + number(round4(s.In.rsis[i])) + "\"";
    if (std::isfinite(s.In.hist[i])) out += " data-hist=\"" + number(round6(s.In.hist[i])) + "\"";
    out += " d=\"M" + coord(x) + " " + coord(yOf(l.price, c.High)) + "V" +
           coord(yOf(l.price, c.Low)) + "M" + coord(x - body / 2) + " " + coord(top) + "h" +
           coord(body) + "V" + coord(bottom) + "h" + coord(-body) + "z\"/>";
  }
  return out + "</g>";
}

std::string rsiPanel(const ChartSeries& s, const Layout& l) {
  std::string out = "<g class=\"ip\">";
  out += "<rect class=\"pf\" x=\"" + coord(kLeft) + "\" y=\"" + coord(l.rsi.top) + "\" width=\"" +
         coord(kPlotW) + "\" height=\"" + coord(kRsiH) + "\"/>";
  for (double level : kRsiLevels) {
    out += hLine(yOf(l.rsi, level), "lv");
    out += text(kLeft + kPlotW + 4, yOf(l.rsi, level) + 4, "al", tickLabel(level, 1));
  }
  out += text(kLeft + 4, l.rsi.top + 11, "pl", "RSI 14");
  out += seriesPath(l, l.rsi, s.In.rsis, "rsi");
  return out + "</g>";
}

std::string macdPanel(const ChartSeries& s, const Layout& l) {
  std::string out = "<g class=\"ip\">";
  out += "<rect class=\"pf\" x=\"" + coord(kLeft) + "\" y=\"" + coord(l.macd.top) +
         "\" width=\"" + coord(kPlotW) + "\" height=\"" + coord(kMacdH) + "\"/>";
  const double zero = yOf(l.macd, 0);
  out += hLine(zero, "lv");
  std::string up, down;
  for (size_t i = 0; i < s.In.hist.size(); i++) {
    const double h = s.In.hist[i];
    if (!std::isfinite(h) || h == 0) continue;
    std::string& d = h > 0 ? up : down;
    d += 'M';
    d += coord(xOf(l, static_cast<int64_t>(i)));
    d += ' ';
    d += coord(zero);
    d += 'V';
    d += coord(yOf(l.macd, h));
  }
  const std::string width = coord(std::max(l.step * 0.6, 0.4));
  if (!up.empty()) out += "<path class=\"hu\" stroke-width=\"" + width + "\" d=\"" + up + "\"/>";
  if (!down.empty()) out += "<path class=\"hd\" stroke-width=\"" + width + "\" d=\"" + down + "\"/>";
  out += seriesPath(l, l.macd, s.MacdLine, "ml");
  out += seriesPath(l, l.macd, s.In.sig, "sg");
  out += text(kLeft + 4, l.macd.top + 11, "pl", "MACD 12 26 9 · signal · histogram");
  return out + "</g>";
}

std::string timeAxis(const ChartSeries& s, const Layout& l) {
  if (s.Candles.empty()) return "";
  std::string out = "<g class=\"ta\">";
  for (const TimeTick& t : timeTicks(s.Candles.front().OpenTime, s.Candles.back().OpenTime)) {
    // Ticks fall between candles as often as on one: place them by time.
    const double first = static_cast<double>(s.Candles.front().OpenTime);
    const double span = static_cast<double>(s.Candles.back().OpenTime) - first;
    const double frac = span > 0 ? (static_cast<double>(t.Time) - first) / span : 0;
    const double x = xOf(l, 0) + frac * (xOf(l, static_cast<int64_t>(l.n) - 1) - xOf(l, 0));
    out += "<path class=\"tk\" d=\"M" + coord(x) + " " + coord(kTop) + "V" + coord(l.axisTop + 3) +
           "\"/>";
    out += text(x, l.axisTop + 15, "al", escapeHTML(t.Label), "middle");
  }
  out += text(kLeft + kPlotW + 4, l.axisTop + 15, "al", "UTC");
  return out + "</g>";
}

std::string tradeTitle(const ChartRow& row, const ChartTrade& t) {
  return t.Side + " · " + row.Strategy + " " + formatShortest(row.Threshold) + "\nentry " +
         utcMinute(t.EntryTime) + " UTC at " + formatShortest(t.EntryPrice) + " (RSI " +
         formatShortest(t.EntryRSI) + ", histogram " + formatShortest(t.EntryHist) + ")\nexit " +
         utcMinute(t.ExitTime) + " UTC at " + formatShortest(t.ExitPrice) + ", " + t.ExitReason +
         "\nrealized ROI " + formatSigned(t.RealizedROI, 2) + "%";
}

// The holding spans already shaded over the candles: combinations that
// took the same trade shade it once.
using SpanSet = std::set<std::tuple<int64_t, int64_t, bool>>;

std::string rowSVG(const ChartSeries& s, const Layout& l, const ChartRow& row, size_t index,
                   SpanSet* shaded, std::string* spans, int64_t* unplaced) {
  const double top = l.rowsTop + static_cast<double>(index) * kRowH;
  const double mid = top + kRowH / 2;
  std::string marks;
  for (const ChartTrade& t : row.Trades) {
    const int64_t in = candleAt(s.Candles, t.EntryTime);
    const int64_t out = candleAt(s.Candles, t.ExitTime);
    if (in < 0 || out < 0) {
      (*unplaced)++;
      continue;
    }
    const bool isLong = t.Side == "LONG";
    const std::string side = isLong ? "lg" : "sh";
    const std::string result = t.RealizedROI > 0 ? "gain" : "loss";
    const double x0 = xOf(l, in), x1 = xOf(l, out);
    // One title for both markers and the span between them.
    marks += "<g><title>" + escapeHTML(tradeTitle(row, t)) + "</title>";
    if (shaded->emplace(in, out, isLong).second) {
      *spans += "<rect class=\"hs " + side + "\" x=\"" + coord(x0) + "\" y=\"" + coord(kTop) +
              "\" width=\"" + coord(std::max(x1 - x0, 0.5)) + "\" height=\"" + coord(kPriceH) +
              "\"/><path class=\"tl " + result + "\" d=\"M" + coord(x0) + " " +
              coord(yOf(l.price, t.EntryPrice)) + "L" + coord(x1) + " " +
              coord(yOf(l.price, t.ExitPrice)) + "\"/>";
    }
    marks += "<rect class=\"hr " + side + "\" x=\"" + coord(x0) + "\" y=\"" + coord(mid - 3) +
             "\" width=\"" + coord(std::max(x1 - x0, 0.5)) + "\" height=\"6\"/>";
    marks += "<path class=\"em " + side + "\" data-entry=\"" + std::to_string(t.EntryTime) +
             "\" d=\"M" + coord(x0 - 4) + " " + coord(isLong ? mid + 4 : mid - 4) + "h8l-4 " +
             (isLong ? "-8" : "8") + "z\"/>";
    marks += "<circle class=\"xm " + result + "\" data-exit=\"" + std::to_string(t.ExitTime) +
             "\" cx=\"" + coord(x1) + "\" cy=\"" + coord(mid) + "\" r=\"3.5\"/></g>";
  }
  const std::string label = escapeHTML(shortenText(row.Strategy, 40)) + " " +
                            formatShortest(row.Threshold) + " · " +
                            std::to_string(row.Trades.size()) +
                            (row.Trades.size() == 1 ? " trade" : " trades");
  return "<g class=\"tr\" data-strategy=\"" + escapeHTML(row.Strategy) + "\" data-threshold=\"" +
         formatShortest(row.Threshold) + "\">" + hLine(mid, "rg") + marks +
         text(kLeft + 2, mid + 3, "rl", label) + "</g>";
}

}  // namespace

ChartSVG seriesChartSVG(const ChartSeries& s, const std::vector<ChartRow>& rows) {
  ChartSVG out;
  const Layout l = layoutFor(s, rows.size());
  std::string spans;
  std::string rowMarks;
  SpanSet shaded;
  for (size_t i = 0; i < rows.size(); i++) {
    rowMarks += rowSVG(s, l, rows[i], i, &shaded, &spans, &out.Unplaced);
  }
  const std::string id = escapeHTML(s.InstID + "/" + s.Interval);
  out.SVG = "<svg class=\"sc\" data-series=\"" + id + "\" viewBox=\"0 0 " + coord(kWidth) + " " +
            coord(l.height) + "\" role=\"img\" aria-label=\"Candles, trades and indicators of " +
            id + "\">";
  out.SVG += priceGrid(l);
  out.SVG += timeAxis(s, l);
  out.SVG += "<g class=\"spans\">" + spans + "</g>";
  out.SVG += seriesPath(l, l.price, s.In.ema20, "e20");
  out.SVG += seriesPath(l, l.price, s.In.ema50, "e50");
  out.SVG += candlesSVG(s, l);
  out.SVG += rowMarks;
  out.SVG += rsiPanel(s, l);
  out.SVG += macdPanel(s, l);
  out.SVG += "</svg>";
  return out;
}

const char* const kSeriesChartStyle = R"css(
figure.chart{margin:0 0 20px}figure.chart figcaption{margin:0 0 4px}
.chart-wrap{overflow-x:auto}.chart-error{color:#b42318;overflow-wrap:anywhere}
ul.chart-problems{color:#b42318;overflow-wrap:anywhere}
svg.sc{display:block;width:100%;min-width:720px;height:auto}
.sc .gl{stroke:#eef1f4}.sc .al{font-size:10px;fill:#59636e}.sc .pl{font-size:10px;fill:#424a53;font-weight:600}
.sc .u{fill:#2f8f5b;stroke:#2f8f5b;stroke-width:.8}.sc .d{fill:#c2412d;stroke:#c2412d;stroke-width:.8}
.sc .e20,.sc .e50,.sc .rsi,.sc .ml,.sc .sg,.sc .tl{fill:none;stroke-width:1.2}
.sc .e20{stroke:#d19a1f}.sc .e50{stroke:#7a5cc4}.sc .rsi{stroke:#2f6fb3}.sc .ml{stroke:#2f6fb3}.sc .sg{stroke:#d17a1f}
.sc .pf{fill:none;stroke:#d8dee4}.sc .lv{stroke:#aab3bd;stroke-dasharray:3 3}
.sc .hu{stroke:#7fb89a}.sc .hd{stroke:#e29a8c}
.sc .hs{fill-opacity:.07}.sc .hs.lg{fill:#1f5fa8}.sc .hs.sh{fill:#c4612f}
.sc .tl{stroke-dasharray:4 2}.sc .tl.gain{stroke:#1f5fa8}.sc .tl.loss{stroke:#b42318}
.sc .rg{stroke:#eaeef2}.sc .hr{fill-opacity:.25}.sc .hr.lg{fill:#1f5fa8}.sc .hr.sh{fill:#c4612f}
.sc .em.lg{fill:#1f5fa8}.sc .em.sh{fill:#c4612f}
.sc .xm{stroke:#fff;stroke-width:1}.sc .xm.gain{fill:#1f5fa8}.sc .xm.loss{fill:#b42318}
.sc .rl{font-size:9px;fill:#1f2328;paint-order:stroke;stroke:#fff;stroke-width:3px;stroke-linejoin:round}.sc .tk{stroke:#f1f3f5}
.chart-legend{font-size:12px;color:#59636e;margin:4px 0 14px}
)css";

}  // namespace corvane
