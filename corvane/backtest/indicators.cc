// Indicator series over closing prices: Wilder's RSI, the EMA, the EMA that
// skips leading gaps, and MACD with its signal line and histogram.
//
// Every function makes one pass over its input and returns a new series of the
// same length, pre-filled with the gap value; a period below 1 leaves it all
// gaps. The arithmetic is written out in
// the exact order and grouping the results depend on; the build disables
// contraction into fused multiply-add, so each product is rounded before it is
// added.

#include "indicators.h"

#include <bit>
#include <cstddef>

namespace corvane {

namespace {

constexpr uint64_t kGapBits = 0x7FF8000000000001ULL;

std::vector<double> gapSeries(std::size_t n) {
  return std::vector<double>(n, gapValue());
}

// max(x, 0): x when x > 0, +0 for a negative x or a zero of either sign, and
// x itself (a NaN) when x is NaN.
double maxZero(double x) {
  if (x > 0) return x;
  if (isGap(x)) return x;
  return 0.0;
}

// One smoothing step shared by ema and emaSkipNaN: both products are formed
// first, then added, the one on the new value on the left.
double emaStep(double value, double k, double prev) {
  return value * k + (1 - k) * prev;
}

}  // namespace

double gapValue() { return std::bit_cast<double>(kGapBits); }

double rsiVal(double g, double l) {
  if (l == 0) return 100;
  double rs = g / l;
  return 100 - 100 / (1 + rs);
}

std::vector<double> rsi(const std::vector<double>& v, int64_t period) {
  const int64_t n = static_cast<int64_t>(v.size());
  std::vector<double> out = gapSeries(v.size());
  if (period < 1 || n <= period) return out;

  double gain = 0;
  double loss = 0;
  for (int64_t i = 1; i <= period; ++i) {
    double d = v[i] - v[i - 1];
    if (d >= 0) {
      gain = gain + d;
    } else {
      loss = loss + (-d);
    }
  }
  const double p = static_cast<double>(period);
  const double pMinus1 = static_cast<double>(period - 1);
  double ag = gain / p;
  double al = loss / p;
  out[period] = rsiVal(ag, al);

  for (int64_t i = period + 1; i < n; ++i) {
    double d = v[i] - v[i - 1];
    ag = (ag * pMinus1 + maxZero(d)) / p;
    al = (al * pMinus1 + maxZero(-d)) / p;
    out[i] = rsiVal(ag, al);
  }
  return out;
}

std::vector<double> ema(const std::vector<double>& vals, int64_t period) {
  const int64_t n = static_cast<int64_t>(vals.size());
  std::vector<double> out = gapSeries(vals.size());
  if (period < 1 || n < period) return out;

  double sum = 0;
  for (int64_t i = 0; i < period; ++i) sum = sum + vals[i];
  out[period - 1] = sum / static_cast<double>(period);

  const double k = 2 / static_cast<double>(period + 1);
  for (int64_t i = period; i < n; ++i) out[i] = emaStep(vals[i], k, out[i - 1]);
  return out;
}

std::vector<double> emaSkipNaN(const std::vector<double>& vals, int64_t period) {
  const int64_t n = static_cast<int64_t>(vals.size());
  std::vector<double> out = gapSeries(vals.size());
  if (period < 1) return out;

  int64_t start = 0;
  while (start < n && isGap(vals[start])) ++start;
  if (start == n) return out;
  if (period > n - start) return out;  // start + period > n, without overflow

  double sum = 0;
  for (int64_t i = start; i < start + period; ++i) sum = sum + vals[i];
  const int64_t idx = start + period - 1;
  out[idx] = sum / static_cast<double>(period);

  const double k = 2 / static_cast<double>(period + 1);
  for (int64_t i = start + period; i < n; ++i) {
    if (isGap(vals[i])) continue;
    out[i] = emaStep(vals[i], k, out[i - 1]);
  }
  return out;
}

MACDSeries macd(const std::vector<double>& vals, int64_t fast, int64_t slow, int64_t sigp) {
  if (fast < 1 || slow < 1 || sigp < 1) {
    return {gapSeries(vals.size()), gapSeries(vals.size()), gapSeries(vals.size())};
  }
  const std::vector<double> ef = ema(vals, fast);
  const std::vector<double> es = ema(vals, slow);

  MACDSeries m;
  m.line = gapSeries(vals.size());
  for (std::size_t i = 0; i < vals.size(); ++i) {
    if (!isGap(ef[i]) && !isGap(es[i])) m.line[i] = ef[i] - es[i];
  }

  m.sig = emaSkipNaN(m.line, sigp);

  m.hist = gapSeries(vals.size());
  for (std::size_t i = 0; i < vals.size(); ++i) {
    if (!isGap(m.line[i]) && !isGap(m.sig[i])) m.hist[i] = m.line[i] - m.sig[i];
  }
  return m;
}

}  // namespace corvane
