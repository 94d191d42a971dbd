// Means of ROIs compared exactly. See exact_mean.h.

#include "exact_mean.h"

#include <cmath>
#include <limits>

namespace corvane {

namespace {

// One hundredth of an ROI point in cost units (10⁻¹⁰ points).
constexpr __int128 kUnitsPerHundredth = 100'000'000;

int signOf(__int128 v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

}  // namespace

int64_t roiHundredths(double roi) { return std::llround(roi * 100); }

void addToMean(ExactMean& m, int64_t hundredths, int64_t count) {
  m.Hundredths += hundredths;
  m.Count += count;
}

void addMean(ExactMean& into, const ExactMean& m) {
  into.Hundredths += m.Hundredths;
  into.Count += m.Count;
}

int64_t costUnits(const Costs& c) {
  return c.Set ? std::llround(c.PerTrade * 1e10) : 0;
}

int netMeanSign(const ExactMean& m, int64_t costUnits) {
  if (m.Count <= 0) return 0;
  // hundredths ÷ count − cost, in cost units, times the count.
  return signOf(m.Hundredths * kUnitsPerHundredth -
                static_cast<__int128>(m.Count) * costUnits);
}

// num ÷ den (den > 0) in whole hundredths, halves away from zero, as a
// double of 2 decimals; a zero keeps the sign of num.
double roundedHundredths(__int128 num, __int128 den) {
  const __int128 magnitude = num < 0 ? -num : num;
  const __int128 whole = (2 * magnitude + den) / (2 * den);
  const double value = static_cast<double>(whole) / 100;
  return num < 0 ? -value : value;
}

double roundedNetMean(const ExactMean& m, int64_t costUnits) {
  if (m.Count <= 0) return std::numeric_limits<double>::quiet_NaN();
  // (hundredths ÷ count − cost) in hundredths: the numerator in cost units.
  const __int128 num =
      m.Hundredths * kUnitsPerHundredth - static_cast<__int128>(m.Count) * costUnits;
  return roundedHundredths(num, static_cast<__int128>(m.Count) * kUnitsPerHundredth);
}

double roundedMeanOf(const std::vector<double>& figures) {
  if (figures.empty()) return std::numeric_limits<double>::quiet_NaN();
  __int128 sum = 0;
  for (const double f : figures) sum += roiHundredths(f);
  return roundedHundredths(sum, static_cast<__int128>(figures.size()));
}

int compareNetMeans(const ExactMean& a, const ExactMean& b, int64_t costUnits) {
  if (a.Count <= 0) return -netMeanSign(b, costUnits);
  if (b.Count <= 0) return netMeanSign(a, costUnits);
  // a.H ÷ a.N against b.H ÷ b.N, the counts positive.
  return signOf(a.Hundredths * b.Count - b.Hundredths * a.Count);
}

}  // namespace corvane
