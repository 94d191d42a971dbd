// Tests of the rounding helpers: halves away from zero on the exact product,
// true division, signed zeros and the values that pass through unchanged.
// Expected values are worked out by hand from the rounding rule.

#include "rounding.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace corvane {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

TEST(Rounding, Table) {
  struct Case {
    const char* name;
    double (*fn)(double);
    double x;
    double want;
  };
  const Case cases[] = {
      {"2.675: product exactly a half", round2, 2.675, 2.68},
      {"0.285: product just below a half", round2, 0.285, 0.28},
      {"1.005: product just below a half", round2, 1.005, 1.0},
      {"tie away from zero", round2, 0.125, 0.13},
      {"negative tie away from zero", round2, -0.125, -0.13},
      {"negative zero from -0.4", round2, -0.004, -0.0},
      {"negative zero from -0.1", round2, -0.001, -0.0},
      {"largest double below a half", round2, 0.004999999999999999, 0.0},
      {"half gives one", round2, 0.005, 0.01},
      {"between half and one, negative", round2, -0.007, -0.01},
      {"true division, not times 0.01", round2, 0.35, 0.35},
      {"already two decimals", round2, 3487.25, 3487.25},
      {"zero", round2, 0, 0},
      {"already integral past 2^52", round2, 1e15, 1e15},
      {"product overflows", round2, 1e307, kInf},
      {"negative product overflows", round2, -1e307, -kInf},
      {"infinity", round2, kInf, kInf},
      {"negative infinity", round4, -kInf, -kInf},
      {"negative zero at six decimals", round6, -0.0000001, -0.0},
      {"four decimals", round4, 2.0 / 3.0, 0.6667},
      {"six decimals", round6, 0.0061270747475535, 0.006127},
      {"price", roundPrice, 100 / 0.98, 102.04081633},
      {"price of the lock", roundPrice, (0.8 / 500 + 1) * 100, 100.16},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(bits(tc.fn(tc.x)), bits(tc.want)) << tc.name << ": got " << tc.fn(tc.x);
  }
  EXPECT_TRUE(std::isnan(round2(kNaN)));
  EXPECT_TRUE(std::isnan(roundPrice(kNaN)));
}

TEST(Rounding, AnyNumberOfDecimals) {
  struct Case {
    double x;
    int decimals;
    double want;
  };
  const Case cases[] = {
      {7.25, 1, 7.3},    // 72.5 is exact: away from zero, where printf gives 7.2
      {-7.25, 1, -7.3},
      {2.5, 0, 3},
      {-0.4, 0, -0.0},
      {2.675, 2, 2.68},  // the same as round2
      {0.123456789, 8, 0.12345679},
      {1.5, -3, 2},      // below 0 counts as 0 decimals
      {0.1234567891, 12, 0.12345679},  // above 8 counts as 8
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bits(roundDecimals(c.x, c.decimals)), bits(c.want)) << c.x << " to " << c.decimals;
  }
}

}  // namespace
}  // namespace corvane
