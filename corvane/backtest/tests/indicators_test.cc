// Tests of the indicator series: RSI, EMA, the gap-skipping EMA and MACD,
// against values worked out by hand, and the gap conventions they share.

#include "indicators.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace corvane {
namespace {

const double G = std::numeric_limits<double>::quiet_NaN();

// Expects `got` to hold exactly `want`, where a NaN in `want` stands for a gap.
void expectSeries(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    if (isGap(want[i])) {
      EXPECT_TRUE(isGap(got[i])) << "index " << i << " holds " << got[i];
    } else {
      EXPECT_EQ(got[i], want[i]) << "index " << i;
    }
  }
}

std::vector<double> gaps(size_t n) { return std::vector<double>(n, G); }

// Index of the first element that is not a gap, or the length when none is.
size_t firstValue(const std::vector<double>& s) {
  size_t i = 0;
  while (i < s.size() && isGap(s[i])) ++i;
  return i;
}

std::vector<double> wavyCloses(size_t n) {
  std::vector<double> v;
  for (size_t i = 0; i < n; ++i) v.push_back(100 + 3 * std::sin(0.37 * i) + 0.01 * i);
  return v;
}

TEST(IndicatorsGap, StoredGapHasItsBitPattern) {
  EXPECT_EQ(std::bit_cast<uint64_t>(gapValue()), 0x7FF8000000000001ULL);
  EXPECT_TRUE(isGap(gapValue()));
  EXPECT_TRUE(isGap(std::nan("")));
  EXPECT_FALSE(isGap(std::numeric_limits<double>::infinity()));

  // Every function fills what it leaves undefined with the stored gap.
  std::vector<double> v = {1, 2, 3, 4, 5};
  for (double x : {rsi(v, 2)[0], ema(v, 3)[1], emaSkipNaN(v, 3)[0], macd(v, 2, 3, 2).line[0],
                   macd(v, 2, 3, 2).sig[1], macd(v, 2, 3, 2).hist[2]}) {
    EXPECT_EQ(std::bit_cast<uint64_t>(x), 0x7FF8000000000001ULL);
  }
}

TEST(IndicatorsRsi, WorkedExamples) {
  // gain 1, loss 1, both averages 0.5, rs 1.
  expectSeries(rsi({1, 2, 1}, 2), {G, G, 50});
  // Next step: d = 2, ag = (0.5 * 1 + 2) / 2 = 1.25, al = (0.5 * 1 + 0) / 2 = 0.25, rs = 5.
  expectSeries(rsi({1, 2, 1, 3}, 2), {G, G, 50, 100.0 - 100.0 / 6.0});
  // Falling after the seed: ag = 0.25, al = (0.5 + 4) / 2 = 2.25, rs = 1 / 9.
  expectSeries(rsi({1, 2, 1, -3}, 2), {G, G, 50, 100.0 - 100.0 / (1.0 + 0.25 / 2.25)});
}

TEST(IndicatorsRsi, LengthAroundThePeriod) {
  expectSeries(rsi({}, 3), {});
  expectSeries(rsi({1, 2, 3}, 3), gaps(3));
  expectSeries(rsi({1, 2, 3, 4}, 3), {G, G, G, 100});
  expectSeries(rsi({4, 3, 2, 1}, 3), {G, G, G, 0});
}

TEST(IndicatorsRsi, ConstantRisingAndFallingPrices) {
  std::vector<double> flat(40, 7.25), up, down;
  for (int i = 0; i < 40; ++i) {
    up.push_back(10 + 0.5 * i);
    down.push_back(50 - 0.5 * i);
  }
  std::vector<double> hundreds = gaps(40), zeros = gaps(40);
  for (size_t i = 14; i < 40; ++i) {
    hundreds[i] = 100;
    zeros[i] = 0;
  }
  expectSeries(rsi(flat, 14), hundreds);
  expectSeries(rsi(up, 14), hundreds);
  expectSeries(rsi(down, 14), zeros);
}

TEST(IndicatorsRsi, NaNPriceSpoilsEverythingFromItsIndexOn) {
  // Inside the seed: the NaN difference lands in the loss, from `period` on.
  expectSeries(rsi({1, G, 2, 3, 4}, 2), {G, G, G, G, G});
  // After the seed: from the NaN's own index on.
  std::vector<double> v = {1, 2, 1, 2, G, 3, 4};
  std::vector<double> out = rsi(v, 2);
  EXPECT_EQ(out[2], 50);
  EXPECT_FALSE(isGap(out[3]));
  for (size_t i = 4; i < v.size(); ++i) EXPECT_TRUE(isGap(out[i])) << i;
}

TEST(IndicatorsRsi, RsiValRule) {
  EXPECT_EQ(rsiVal(0, 0), 100);
  EXPECT_EQ(rsiVal(5, 0), 100);
  EXPECT_EQ(rsiVal(0, 3), 0);
  EXPECT_EQ(rsiVal(1, 3), 25);  // rs 1/3, 100 / (4/3) = 75
  EXPECT_TRUE(isGap(rsiVal(1, G)));
  EXPECT_TRUE(isGap(rsiVal(G, 1)));
}

TEST(IndicatorsEma, WorkedExamples) {
  // Seed 12 / 3 = 4, k = 0.5: 8 * 0.5 + 0.5 * 4 = 6.
  expectSeries(ema({2, 4, 6, 8}, 3), {G, G, 4, 6});
  expectSeries(ema({2, 4, 6}, 3), {G, G, 4});
  expectSeries(ema({2, 4}, 3), {G, G});
  expectSeries(ema({}, 3), {});
  std::vector<double> v = wavyCloses(30);
  expectSeries(ema(v, 1), v);
}

TEST(IndicatorsEma, NaNIsNotSkipped) {
  expectSeries(ema({1, G, 3, 4, 5}, 3), {G, G, G, G, G});
  expectSeries(ema({2, 4, 6, 8, G, 10}, 3), {G, G, 4, 6, G, G});
}

TEST(IndicatorsEmaSkipNaN, WorkedExamples) {
  expectSeries(emaSkipNaN({G, 2, 4, 6, 8}, 3), {G, G, G, 4, 6});
  expectSeries(emaSkipNaN({G, 2, 4, 6, G, 8}, 3), {G, G, G, 4, G, G});
  expectSeries(emaSkipNaN({G, 2, G, 6, 8, 10}, 3), gaps(6));
  expectSeries(emaSkipNaN({G, G, G}, 2), gaps(3));
  expectSeries(emaSkipNaN({}, 2), {});
  expectSeries(emaSkipNaN({G, G, 1, 2}, 3), gaps(4));
  expectSeries(emaSkipNaN({G, 1, 2, 3}, 3), {G, G, G, 2});
  // Any NaN is a gap, not only the stored pattern.
  expectSeries(emaSkipNaN({std::nan("7"), -std::nan(""), 2, 4, 6, 8}, 3), {G, G, G, G, 4, 6});
  // A NaN after the seed window leaves the stored gap at its own index.
  std::vector<double> out = emaSkipNaN({2, 4, 6, std::nan("7"), 8}, 3);
  EXPECT_EQ(std::bit_cast<uint64_t>(out[3]), 0x7FF8000000000001ULL);
  EXPECT_TRUE(isGap(out[4]));
}

TEST(IndicatorsEmaSkipNaN, EqualsEmaWithoutGaps) {
  std::vector<double> v = wavyCloses(120);
  for (int64_t period : {1, 2, 9, 26}) {
    std::vector<double> a = ema(v, period), b = emaSkipNaN(v, period);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(std::bit_cast<uint64_t>(a[i]), std::bit_cast<uint64_t>(b[i])) << period << " " << i;
    }
  }
}

TEST(IndicatorsMacd, FirstValuesByLength) {
  struct Case {
    size_t n;
    size_t line, sig, hist;  // first index holding a value; n when none
  };
  for (Case tc : {Case{25, 25, 25, 25}, Case{26, 25, 26, 26}, Case{34, 25, 33, 33},
                  Case{300, 25, 33, 33}}) {
    std::vector<double> v = wavyCloses(tc.n);
    MACDSeries m = macd(v, 12, 26, 9);
    ASSERT_EQ(m.line.size(), tc.n);
    ASSERT_EQ(m.sig.size(), tc.n);
    ASSERT_EQ(m.hist.size(), tc.n);
    EXPECT_EQ(firstValue(m.line), tc.line) << tc.n;
    EXPECT_EQ(firstValue(m.sig), tc.sig) << tc.n;
    EXPECT_EQ(firstValue(m.hist), tc.hist) << tc.n;
    for (size_t i = firstValue(m.hist); i < tc.n; ++i) {
      ASSERT_FALSE(isGap(m.hist[i])) << i;
      EXPECT_EQ(m.hist[i], m.line[i] - m.sig[i]);
    }
  }
}

TEST(IndicatorsMacd, SmallWorkedExample) {
  // fast 1, slow 2, signal 2 on [1, 3, 7, 5]. The fast EMA (k = 1) is the
  // input itself; the slow one starts at (1 + 3) / 2 = 2 and smooths with
  // k = 2/3, as does the signal, seeded with the mean of the first two
  // line values.
  std::vector<double> v = {1, 3, 7, 5};
  const double k = 2.0 / 3.0;
  const double es2 = 7 * k + (1 - k) * 2;
  const double es3 = 5 * k + (1 - k) * es2;
  const std::vector<double> line = {G, 1, 7 - es2, 5 - es3};
  const double sig2 = (0 + line[1] + line[2]) / 2;
  const double sig3 = line[3] * k + (1 - k) * sig2;
  MACDSeries m = macd(v, 1, 2, 2);
  expectSeries(m.line, line);
  expectSeries(m.sig, {G, G, sig2, sig3});
  expectSeries(m.hist, {G, G, line[2] - sig2, line[3] - sig3});
}

TEST(IndicatorsPeriods, OutOfRangePeriodsGiveGapsOfFullLength) {
  // A period below 1 has no defined value anywhere (and must not index
  // before the series); a period beyond the data has none either, also
  // when a leading gap pushes the seed window's end past the largest int64.
  const int64_t huge = std::numeric_limits<int64_t>::max();
  const int64_t lowest = std::numeric_limits<int64_t>::min();
  std::vector<double> v = {2, 4, 6, 8, 10};
  std::vector<double> led = {G, 2, 4, 6, 8};
  for (int64_t period : {int64_t{0}, int64_t{-1}, int64_t{-2}, lowest, huge}) {
    SCOPED_TRACE(period);
    expectSeries(rsi(v, period), gaps(5));
    expectSeries(ema(v, period), gaps(5));
    expectSeries(emaSkipNaN(v, period), gaps(5));
    expectSeries(emaSkipNaN(led, period), gaps(5));
    if (period == huge) continue;
    // MACD: any of its three periods below 1 leaves all three series gaps.
    for (MACDSeries m : {macd(v, period, 2, 2), macd(v, 1, period, 2), macd(v, 1, 2, period)}) {
      expectSeries(m.line, gaps(5));
      expectSeries(m.sig, gaps(5));
      expectSeries(m.hist, gaps(5));
    }
  }
  expectSeries(rsi({}, 0), {});
  expectSeries(ema({}, -1), {});
  expectSeries(emaSkipNaN({}, 0), {});
}

TEST(IndicatorsInputs, FirstValuesOfTheBacktestSeries) {
  std::vector<double> v = wavyCloses(300);
  EXPECT_EQ(firstValue(rsi(v, 14)), 14u);
  EXPECT_EQ(firstValue(ema(v, 12)), 11u);
  EXPECT_EQ(firstValue(ema(v, 26)), 25u);
  EXPECT_EQ(firstValue(ema(v, 20)), 19u);
  EXPECT_EQ(firstValue(ema(v, 50)), 49u);
}

}  // namespace
}  // namespace corvane
