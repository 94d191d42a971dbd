// Tests of the exact means: hundredths of the sweep's figures, comparisons
// of means summed in any order, and the sign of a mean net of a fee,
// against values worked out by hand.

#include "exact_mean.h"

#include <gtest/gtest.h>

#include <cmath>

namespace corvane {
namespace {

ExactMean meanOf(std::initializer_list<double> rois) {
  ExactMean m;
  for (const double roi : rois) addToMean(m, roiHundredths(roi));
  return m;
}

TEST(ExactMean, HundredthsOfTheSweepsFigures) {
  EXPECT_EQ(roiHundredths(8.71), 871);
  EXPECT_EQ(roiHundredths(-0.29), -29);
  EXPECT_EQ(roiHundredths(0.1 + 0.2), 30);  // 0.30000000000000004
  EXPECT_EQ(roiHundredths(1e12), 100'000'000'000'000);
}

TEST(ExactMean, ComparisonsAndSignsWorkedByHand) {
  // costUnits: 10⁻¹⁰ points. 0.05 % per side: 0.5 per trade = 5·10⁹.
  const int64_t fee = costUnits(feeCosts(0.05));
  EXPECT_EQ(fee, 5'000'000'000);
  EXPECT_EQ(costUnits(Costs{}), 0);
  struct Case {
    const char* name;
    ExactMean a, b;
    int64_t cost;
    int want;
  };
  const std::vector<Case> cases{
      // 8.7125 four ways: 34.85 ÷ 4 and 69.70 ÷ 8, summed in other orders.
      {"equal means of other counts", meanOf({8.71, 8.72, 8.7, 8.72}),
       meanOf({8.72, 8.7, 8.71, 8.72, 8.71, 8.72, 8.7, 8.72}), 0, 0},
      {"0.1 + 0.2 against 0.3 + 0", meanOf({0.1, 0.2}), meanOf({0.3, 0}), 0, 0},
      {"a hundredth over eight trades", meanOf({0.01, 0, 0, 0, 0, 0, 0, 0}), meanOf({0}), 0, 1},
      {"the fee cancels between means", meanOf({1, 2}), meanOf({1.5}), fee, 0},
      // No figure: exactly 0 net. 0.5 gross less 0.5 is 0; 0.49 below it.
      {"none against 0.5 less 0.5", ExactMean{}, meanOf({0.5}), fee, 0},
      {"none against 0.49 less 0.5", ExactMean{}, meanOf({0.49}), fee, 1},
      {"0.51 less 0.5 against none", meanOf({0.51}), ExactMean{}, fee, 1},
      {"none against none", ExactMean{}, ExactMean{}, fee, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compareNetMeans(c.a, c.b, c.cost), c.want) << c.name;
    EXPECT_EQ(compareNetMeans(c.b, c.a, c.cost), -c.want) << c.name;
  }
  EXPECT_EQ(netMeanSign(meanOf({0.3, 0.2}), fee), -1);  // 0.25 − 0.5
  EXPECT_EQ(netMeanSign(meanOf({0.7, 0.4}), fee), 1);   // 0.55 − 0.5
  EXPECT_EQ(netMeanSign(ExactMean{}, fee), 0);
}

TEST(ExactMean, RoundedToTwoDecimalsFromTheExactValue) {
  const int64_t fee = costUnits(feeCosts(0.05));  // 0.5 per trade
  struct Case {
    const char* name;
    double got, want;
  };
  const std::vector<Case> cases{
      // 0.01 and 0.06: 0.035 exactly, a half: away from zero (0.03 from the
      // floating-point mean, 0.034999…).
      {"a half up", roundedNetMean(meanOf({0.01, 0.06}), 0), 0.04},
      {"a half down", roundedNetMean(meanOf({-0.01, -0.06}), 0), -0.04},
      {"below a half", roundedNetMean(meanOf({0.01, 0.05, 0}), 0), 0.02},  // 0.02
      // 0.55 − 0.5 = 0.05; 0.4 − 0.5 = −0.1.
      {"net of a fee", roundedNetMean(meanOf({0.6, 0.5}), fee), 0.05},
      {"net below 0", roundedNetMean(meanOf({0.4}), fee), -0.1},
      {"the history's mean of runs", roundedMeanOf({0.01, 0.06}), 0.04},
      {"the history's mean of one run", roundedMeanOf({1.14}), 1.14},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // A zero keeps the mean's sign, as round2 does: 1.49 ÷ 3 − 0.5 = −0.0033… → −0.
  EXPECT_TRUE(std::signbit(roundedNetMean(meanOf({0.49, 0.5, 0.5}), fee)));
}

}  // namespace
}  // namespace corvane
