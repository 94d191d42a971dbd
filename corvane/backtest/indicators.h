// Indicator series over closing prices: RSI (Wilder), EMA, an EMA that skips
// leading gaps, and MACD. Every series has its input's length and holds a gap
// (a quiet NaN) wherever the indicator is not defined.
#pragma once

#include <cstdint>
#include <vector>

namespace corvane {

// The stored gap value: the quiet NaN with bit pattern 0x7FF8000000000001.
// Any NaN counts as a gap when tested.
double gapValue();
inline bool isGap(double x) { return x != x; }

double rsiVal(double g, double l);
std::vector<double> rsi(const std::vector<double>& v, int64_t period);
std::vector<double> ema(const std::vector<double>& vals, int64_t period);
std::vector<double> emaSkipNaN(const std::vector<double>& vals, int64_t period);

struct MACDSeries {
  std::vector<double> line;
  std::vector<double> sig;
  std::vector<double> hist;
};
MACDSeries macd(const std::vector<double>& vals, int64_t fast, int64_t slow, int64_t sigp);

}  // namespace corvane
