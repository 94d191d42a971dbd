// Tests of the market's own move over a run's window, with figures worked
// out by hand.

#include "market_move.h"

#include <gtest/gtest.h>

#include <cmath>

namespace corvane {
namespace {

std::vector<Candle> closes(std::initializer_list<double> values) {
  std::vector<Candle> out;
  int64_t t = 0;
  for (double c : values) out.push_back(Candle{t += 60000, c, c, c, c, 1});
  return out;
}

TEST(MarketMove, BuyAndHoldFromTheFirstCloseToTheLast) {
  // (201 ÷ 200 − 1) × 100 × 5 = 2.5; (95 ÷ 100 − 1) × 500 = −25; the closes
  // between do not count.
  EXPECT_NEAR(buyAndHoldROI(closes({200, 150, 260, 201})), 2.5, 1e-12);
  EXPECT_NEAR(buyAndHoldROI(closes({100, 95})), -25, 1e-12);
  EXPECT_EQ(buyAndHoldROI(closes({100, 100})), 0);
  for (const std::vector<Candle>& none : {closes({}), closes({100}), closes({0, 5})}) {
    EXPECT_TRUE(std::isnan(buyAndHoldROI(none)));
  }
}

TEST(MarketMove, MedianAndRiseOverTheSymbols) {
  // Odd: the middle of −25, 2.5, 10; even: the mean of the middle two; a
  // move of 0 did not rise; series without a move are left out.
  const IntervalMove odd = intervalMove("15m", {10, -25, NAN, 2.5});
  EXPECT_EQ(odd.Interval, "15m");
  EXPECT_EQ(odd.Symbols, 3);
  EXPECT_EQ(odd.Rose, 2);
  EXPECT_EQ(odd.MedianROI, 2.5);
  const IntervalMove even = intervalMove("1H", {3, 0, -1, 5});
  EXPECT_EQ(even.Symbols, 4);
  EXPECT_EQ(even.Rose, 2);
  EXPECT_EQ(even.MedianROI, 1.5);  // the mean of 0 and 3
  EXPECT_EQ(intervalMove("1m", {NAN}).Symbols, 0);
}

}  // namespace
}  // namespace corvane
