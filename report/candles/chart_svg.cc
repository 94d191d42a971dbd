// The chart of one series as static SVG. See chart_svg.h. Coordinates are
// written to one decimal in a 1000-unit-wide view box: the page holds up
// to two dozen charts of a few hundred candles each, and a longer series is
// drawn in at most kMaxDrawnCandles buckets, so that one chart's bytes are
// bounded whatever the archive holds.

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
constexpr double kRowH = 26;       // a label line above a line of markers
constexpr double kRowLabelH = 10;
constexpr double kGap = 10;
constexpr double kRsiH = 64;
constexpr double kMacdH = 72;
constexpr double kAxisH = 22;
// The RSI levels the entry rules compare with: a long enters at 40 or
// below, a short at 60 or above.
constexpr double kRsiLevels[] = {40, 60};
// The widest a chart draws: about one candle per unit of the plot's width.
// Longer series are drawn in buckets of consecutive candles.
constexpr size_t kMaxDrawnCandles = 600;
// The trades one chart marks; the rest are counted (ChartSVG::Unmarked).
constexpr int64_t kMaxMarkedTrades = 500;
// The width of a character of the axis labels (10 units high), a little
// more than a digit's.
constexpr double kLabelCharW = 6;

struct Frame {
  double top = 0;
  double height = 0;
  double lo = 0;  // value at the bottom
  double hi = 1;  // value at the top
};

double yOf(const Frame& f, double v) { return f.top + (f.hi - v) / (f.hi - f.lo) * f.height; }

// Consecutive candles [begin, end) drawn as one.
struct Bucket {
  size_t begin = 0;
  size_t end = 0;
};

struct Layout {
  size_t n = 0;
  double step = 1;  // candle spacing
  std::vector<Bucket> buckets;  // one per candle unless there are too many
  Frame price, rsi, macd;
  double rowsTop = 0;
  double axisTop = 0;
  double height = 0;
};

double xOf(const Layout& l, int64_t i) { return kLeft + (static_cast<double>(i) + 0.5) * l.step; }

// The middle of a bucket: that of its candle when it holds one.
double xOf(const Layout& l, const Bucket& b) {
  return kLeft + static_cast<double>(b.begin + b.end) / 2 * l.step;
}

// n candles in at most kMaxDrawnCandles buckets of (nearly) equal size.
std::vector<Bucket> bucketsOf(size_t n) {
  const size_t count = std::min(n, kMaxDrawnCandles);
  std::vector<Bucket> out(count);
  for (size_t b = 0; b < count; b++) out[b] = Bucket{b * n / count, (b + 1) * n / count};
  return out;
}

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
  l.buckets = bucketsOf(l.n);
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

// A line through the defined values of v, broken at gaps; in a bucket of
// several candles through its lowest and highest values, in their order.
std::string seriesPath(const Layout& l, const Frame& f, const std::vector<double>& v,
                       const std::string& cls) {
  std::string d;
  bool pen = false;
  const auto point = [&](size_t i, double x) {
    d += pen ? " " : "M";
    d += coord(x) + " " + coord(yOf(f, v[i]));
    pen = true;
  };
  for (const Bucket& b : l.buckets) {
    if (b.end - b.begin == 1) {
      if (b.begin < v.size() && std::isfinite(v[b.begin])) {
        point(b.begin, xOf(l, static_cast<int64_t>(b.begin)));
      } else {
        pen = false;
      }
      continue;
    }
    size_t lo = b.end, hi = b.end;
    for (size_t i = b.begin; i < b.end && i < v.size(); i++) {
      if (!std::isfinite(v[i])) continue;
      if (lo == b.end || v[i] < v[lo]) lo = i;
      if (hi == b.end || v[i] > v[hi]) hi = i;
    }
    if (lo == b.end) {
      pen = false;
      continue;
    }
    const double x = xOf(l, b);
    point(std::min(lo, hi), x);
    if (lo != hi) point(std::max(lo, hi), x);
  }
  return d.empty() ? "" : "<path class=\"" + cls + "\" d=\"" + d + "\"/>";
}

// The candles of a bucket as one: the first open, the last close, the
// highest high and the lowest low.
Candle merged(const std::vector<Candle>& candles, const Bucket& b) {
  Candle c = candles[b.begin];
  c.Close = candles[b.end - 1].Close;
  for (size_t i = b.begin + 1; i < b.end; i++) {
    c.High = std::max(c.High, candles[i].High);
    c.Low = std::min(c.Low, candles[i].Low);
  }
  return c;
}

std::string candlesSVG(const ChartSeries& s, const Layout& l) {
  std::string out = "<g class=\"cs\">";
  const double body = std::max(l.step * static_cast<double>(l.n) /
                                   static_cast<double>(std::max<size_t>(l.buckets.size(), 1)) * 0.6,
                               0.4);
  for (const Bucket& b : l.buckets) {
    const size_t i = b.begin;
    const bool one = b.end - b.begin == 1;
    const Candle c = one ? s.Candles[i] : merged(s.Candles, b);
    const double x = xOf(l, b);
    const double top = yOf(l.price, std::max(c.Open, c.Close));
    const double bottom = yOf(l.price, std::min(c.Open, c.Close));
    out += "<path class=\"";
    out += c.Close >= c.Open ? "u" : "d";
    out += "\" data-t=\"" + std::to_string(c.OpenTime) + "\"";
    if (!one) out += " data-candles=\"" + std::to_string(b.end - b.begin) + "\"";
    if (one && std::isfinite(s.In.rsis[i])) {
      out += " data-rsi=\"" + number(round4(s.In.rsis[i])) + "\"";
    }
    if (one && std::isfinite(s.In.hist[i])) {
      out += " data-hist=\"" + number(round6(s.In.hist[i])) + "\"";
    }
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
  for (double level : kRsiLevels) out += hLine(yOf(l.rsi, level), "lv");
  // The scale's ends and the entry levels, inside the panel's height.
  for (double level : {100.0, kRsiLevels[1], kRsiLevels[0], 0.0}) {
    const double y = std::clamp(yOf(l.rsi, level) + 4, l.rsi.top + 8, l.rsi.top + kRsiH);
    out += text(kLeft + kPlotW + 4, y, "al", tickLabel(level, 1));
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
  const auto bar = [&](double x, double h) {
    std::string& d = h > 0 ? up : down;
    d += 'M';
    d += coord(x);
    d += ' ';
    d += coord(zero);
    d += 'V';
    d += coord(yOf(l.macd, h));
  };
  // A bucket of several candles: its highest bar above 0 and its lowest
  // below.
  for (const Bucket& b : l.buckets) {
    double most = 0, least = 0;
    for (size_t i = b.begin; i < b.end && i < s.In.hist.size(); i++) {
      const double h = s.In.hist[i];
      if (!std::isfinite(h)) continue;
      most = std::max(most, h);
      least = std::min(least, h);
    }
    if (most > 0) bar(xOf(l, b), most);
    if (least < 0) bar(xOf(l, b), least);
  }
  const std::string width =
      coord(std::max(l.step * static_cast<double>(l.n) /
                         static_cast<double>(std::max<size_t>(l.buckets.size(), 1)) * 0.6,
                     0.4));
  if (!up.empty()) out += "<path class=\"hu\" stroke-width=\"" + width + "\" d=\"" + up + "\"/>";
  if (!down.empty()) out += "<path class=\"hd\" stroke-width=\"" + width + "\" d=\"" + down + "\"/>";
  out += seriesPath(l, l.macd, s.MacdLine, "ml");
  out += seriesPath(l, l.macd, s.In.sig, "sg");
  // The scale: round values within the panel, 0 among them.
  const std::vector<double> ticks = roundTicks(l.macd.lo, l.macd.hi, 4);
  const double step = ticks.size() > 1 ? ticks[1] - ticks[0] : 1;
  for (double t : ticks) {
    const double y = std::clamp(yOf(l.macd, t) + 4, l.macd.top + 8, l.macd.top + kMacdH);
    out += text(kLeft + kPlotW + 4, y, "al", tickLabel(t, step));
  }
  out += text(kLeft + 4, l.macd.top + 11, "pl", "MACD 12 26 9 · signal · histogram");
  return out + "</g>";
}

std::string timeAxis(const ChartSeries& s, const Layout& l) {
  if (s.Candles.empty()) return "";
  std::string out = "<g class=\"ta\">";
  double labelsEnd = -INFINITY;  // the right end of the last label written
  for (const TimeTick& t : timeTicks(s.Candles.front().OpenTime, s.Candles.back().OpenTime)) {
    // Ticks fall between candles as often as on one: place them by time.
    const double first = static_cast<double>(s.Candles.front().OpenTime);
    const double span = static_cast<double>(s.Candles.back().OpenTime) - first;
    const double frac = span > 0 ? (static_cast<double>(t.Time) - first) / span : 0;
    const double x = xOf(l, 0) + frac * (xOf(l, static_cast<int64_t>(l.n) - 1) - xOf(l, 0));
    out += "<path class=\"tk\" d=\"M" + coord(x) + " " + coord(kTop) + "V" + coord(l.axisTop + 3) +
           "\"/>";
    // A label is kept within the plot's width (clear of "UTC") and left out
    // where it would overlap the one before.
    const double half = static_cast<double>(t.Label.size()) * kLabelCharW / 2;
    const double at = std::clamp(x, half, kLeft + kPlotW - half);
    if (at - half < labelsEnd + kLabelCharW) continue;
    labelsEnd = at + half;
    out += text(at, l.axisTop + 15, "al", escapeHTML(t.Label), "middle");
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
                   SpanSet* shaded, std::string* spans, int64_t* unplaced, int64_t* marked,
                   int64_t* unmarked) {
  const double top = l.rowsTop + static_cast<double>(index) * kRowH;
  const double mid = top + kRowLabelH + (kRowH - kRowLabelH) / 2;
  std::string marks;
  for (const ChartTrade& t : row.Trades) {
    if (*marked >= kMaxMarkedTrades) {
      (*unmarked)++;
      continue;
    }
    const int64_t in = candleAt(s.Candles, t.EntryTime);
    const int64_t out = candleAt(s.Candles, t.ExitTime);
    if (in < 0 || out < 0) {
      (*unplaced)++;
      continue;
    }
    const bool isLong = t.Side == "LONG";
    const std::string side = isLong ? "lg" : "sh";
    const std::string result = t.RealizedROI > 0 ? "gain" : "loss";
    (*marked)++;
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
         text(kLeft, top + kRowLabelH - 1, "rl", label) + "</g>";
}

}  // namespace

ChartSVG seriesChartSVG(const ChartSeries& s, const std::vector<ChartRow>& rows) {
  ChartSVG out;
  const Layout l = layoutFor(s, rows.size());
  std::string spans;
  std::string rowMarks;
  SpanSet shaded;
  int64_t marked = 0;
  for (size_t i = 0; i < rows.size(); i++) {
    rowMarks += rowSVG(s, l, rows[i], i, &shaded, &spans, &out.Unplaced, &marked, &out.Unmarked);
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
svg.sc{display:block;width:100%;height:auto}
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
.sc .rl{font-size:10px;fill:#1f2328}.sc .tk{stroke:#f1f3f5}
.chart-legend{font-size:12px;color:#59636e;margin:4px 0 14px}
)css";

}  // namespace corvane
