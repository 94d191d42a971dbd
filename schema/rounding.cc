// The rounding helpers. See rounding.h.
//
// The build disables contraction into fused multiply-add: the product must be
// rounded to a double before it is rounded to a whole number.

#include "rounding.h"

#include <cmath>

namespace corvane {

namespace {

// 10^N for N = 0 to 8, all exact doubles.
constexpr double kPowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// x * scale rounded half away from zero, then truly divided by scale.
// std::round rounds halves away from zero, keeps the sign of a zero result
// and returns values of magnitude 2^52 and up, infinities and NaN unchanged.
double roundScaled(double x, double scale) {
  const double y = x * scale;
  const double r = std::round(y);
  return r / scale;
}

}  // namespace

double round2(double x) { return roundScaled(x, 100); }
double round4(double x) { return roundScaled(x, 10000); }
double round6(double x) { return roundScaled(x, 1000000); }
double roundPrice(double x) { return roundScaled(x, 100000000); }

double roundDecimals(double x, int decimals) {
  if (decimals < 0) decimals = 0;
  if (decimals > 8) decimals = 8;
  return roundScaled(x, kPowersOfTen[decimals]);
}

}  // namespace corvane
