// Tests of the walk-forward figures: the cut at the earlier run's instant,
// the pick, the top rows and the pool, a merged row counted by its first
// threshold, and the line over all pairs, against values worked by hand.

#include "walk_forward.h"

#include <gtest/gtest.h>

#include <cmath>

namespace corvane {
namespace {

ComboKey key(const char* strategy, double threshold) { return ComboKey{strategy, "1h", threshold}; }

TEST(WalkForward, PickTopRowsAndPoolOnTradesFromTheCut) {
  // The earlier run's rows that can be judged, page order: A (merged with
  // its threshold 0.1, listed by 0.05), then B, C, D, E (top 5), then F.
  const std::vector<ComboKey> rows{key("A", 0.05), key("B", 0), key("C", 0),
                                   key("D", 0),    key("E", 0), key("F", 0)};
  RunTrades next;
  auto add = [&](ComboKey k, int symbol, int64_t entry, double roi) {
    std::string name = "S";  // appended: "S" + … trips -Wrestrict in Release
    name += std::to_string(symbol);
    addWalkTrade(next, k, name, entry, roi, roiHundredths(roi));
  };
  const int64_t cut = 1'000'000;
  add(key("A", 0.05), 0, cut, 2);         // at the instant: counts
  add(key("A", 0.05), 0, cut - 1, 100);   // 1 ms before: left out
  add(key("A", 0.05), 1, cut + 5, -1);
  add(key("A", 0.1), 1, cut + 5, 7);      // the merged row's other threshold
  add(key("B", 0), 1, cut + 9, 3);
  add(key("F", 0), 2, cut + 9, -4);
  add(key("X", 0), 0, cut + 9, 50);       // not a row of the earlier run

  const WalkPair p = walkForwardPair(rows, cut, next);
  EXPECT_EQ(p.Pick, key("A", 0.05));
  // Pick: 2 and -1 → 2 trades, mean 0.5; symbol 0 +2, symbol 1 -1.
  EXPECT_EQ(p.PickFigures.Trades, 2);
  EXPECT_EQ(p.PickFigures.Mean, 0.5);
  EXPECT_EQ(p.PickFigures.SymbolsTraded, 2);
  EXPECT_EQ(p.PickFigures.SymbolsProfitable, 1);
  // Top 5 (A to E): 2, -1, 3 → mean 4/3; symbol 0 +2, symbol 1 +2.
  EXPECT_EQ(p.Top5.Trades, 3);
  EXPECT_DOUBLE_EQ(p.Top5.Mean, 4.0 / 3);
  EXPECT_EQ(p.Top5.SymbolsProfitable, 2);
  // Pool (A to F): 2, -1, 3, -4 → mean 0; symbol 2 at -4: 2 of 3.
  EXPECT_EQ(p.Pool.Trades, 4);
  EXPECT_EQ(p.Pool.Mean, 0.0);
  EXPECT_EQ(p.Pool.SymbolsTraded, 3);
  EXPECT_EQ(p.Pool.SymbolsProfitable, 2);

  // Nothing at or after a later cut: no mean.
  const WalkPair none = walkForwardPair(rows, cut + 10, next);
  EXPECT_EQ(none.PickFigures.Trades, 0);
  EXPECT_TRUE(std::isnan(none.PickFigures.Mean));
}

TEST(WalkForward, OverAllPairsPoolsTheTradesAndCountsWins) {
  WalkPair a, b, empty;
  a.PickFigures = {2, 1.0, 0.5, 2, 1, {100, 2}};
  a.Pool = {4, 0.0, 0.0, 3, 2, {0, 4}};
  b.PickFigures = {1, -1.0, -1.0, 1, 0, {-100, 1}};
  b.Pool = {2, 2.0, 1.0, 2, 2, {200, 2}};
  empty.PickFigures = {0, 0.0, NAN, 0, 0, {}};
  empty.Pool = {0, 0.0, NAN, 0, 0, {}};
  const WalkOverall o = walkForwardOverall({a, b, empty});
  EXPECT_EQ(o.Pairs, 2);
  EXPECT_EQ(o.PickBeatPool, 1);  // 0.5 > 0; -1 < 1
  EXPECT_EQ(o.PickTrades, 3);
  EXPECT_EQ(o.PickMean, 0.0);    // (1 - 1) / 3
  EXPECT_DOUBLE_EQ(o.PoolMean, 1.0 / 3);  // (0 + 2) / 6
}

TEST(WalkForward, APickWhoseMeanEqualsThePoolsDoesNotBeatIt) {
  // The pick A trades 0.2 and 0.1, B 0.3 and 0: both means are 0.15, so
  // the pool's is too. Summed in trade order the pick's is
  // 0.30000000000000004 ÷ 2 and the pool's 0.6 ÷ 4: a unit apart, not above.
  const std::vector<ComboKey> rows{key("A", 0), key("B", 0)};
  RunTrades next;
  for (const auto& [k, roi] : std::vector<std::pair<ComboKey, double>>{
           {key("A", 0), 0.2}, {key("B", 0), 0.3}, {key("A", 0), 0.1}, {key("B", 0), 0}}) {
    addWalkTrade(next, k, "S", 5, roi, roiHundredths(roi));
  }
  const WalkPair p = walkForwardPair(rows, 0, next);
  EXPECT_EQ(walkForwardOverall({p}).PickBeatPool, 0);
}

}  // namespace
}  // namespace corvane
