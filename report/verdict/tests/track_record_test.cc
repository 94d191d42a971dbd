// Tests of the track record of following the page on three runs: each
// run's pick on the next run's trades from its stamp, beside its in-sample
// mean and the pool, and the record pooled with its interval, worked by hand.

#include "track_record.h"

#include <gtest/gtest.h>

#include <cmath>

namespace corvane {
namespace {

ComboKey key(const char* strategy) { return ComboKey{strategy, "1h", 0.1}; }

WalkRun run(const char* label, std::vector<ComboKey> rows, double pickMean) {
  WalkRun w;
  w.Label = label;
  w.Source = label;
  w.HasTradesFile = true;
  w.Rows = std::move(rows);
  w.PickName = w.Rows.front().Strategy + " 1h 0.1";
  w.PickMean = pickMean;
  return w;
}

TEST(TrackRecord, ThreeRunsByHand) {
  std::vector<WalkRun> runs{run("2026-01-01T00:00:00Z", {key("P"), key("Q")}, 5),
                            run("2026-01-02T00:00:00Z", {key("Q"), key("P")}, 3),
                            run("2026-01-03T00:00:00Z", {key("Q")}, 1)};
  int64_t cut0 = 0, cut1 = 0;
  ASSERT_TRUE(stampCutMs(runs[0].Label, &cut0));
  ASSERT_TRUE(stampCutMs(runs[1].Label, &cut1));
  // The second run's trades, after the first run's stamp (one before it).
  addWalkTrade(runs[1].Trades, key("P"), "b", cut0 + 1, 2, 200);
  addWalkTrade(runs[1].Trades, key("P"), "a", cut0 + 5, -1, -100);
  addWalkTrade(runs[1].Trades, key("P"), "b", cut0 - 1, 100, 10000);
  addWalkTrade(runs[1].Trades, key("Q"), "a", cut0 + 5, 4, 400);
  // The third run's, after the second's.
  addWalkTrade(runs[2].Trades, key("Q"), "c", cut1, 1, 100);
  addWalkTrade(runs[2].Trades, key("Q"), "c", cut1 + 9, 2, 200);
  addWalkTrade(runs[2].Trades, key("Q"), "a", cut1 + 9, -3, -300);
  addWalkTrade(runs[2].Trades, key("Q"), "a", cut1 - 1, 50, 5000);
  addWalkTrade(runs[2].Trades, key("P"), "a", cut1 + 2, 10, 1000);

  const TrackRecord t = trackRecordOf(walkForward(runs), 0, {}, kTrackSeed, 20);
  ASSERT_EQ(t.Pairs.size(), 2u);
  // Pair 1: P on 2 and −1 (the trade 1 ms before the cut left out): mean
  // 0.5; pool P and Q: 2, −1, 4 → 5 ÷ 3; in sample 5.
  const TrackPair& a = t.Pairs[0];
  EXPECT_EQ(a.Pick, "P 1h 0.1");
  EXPECT_EQ(a.InSampleMean, 5);
  EXPECT_EQ(a.Trades, 2);
  EXPECT_EQ(a.Mean, 0.5);
  EXPECT_EQ(a.PoolTrades, 3);
  EXPECT_EQ(a.PoolMean, 5.0 / 3);
  // Pair 2: Q on 1, 2, −3 → 0; pool Q and P: 1, 2, −3, 10 → 2.5.
  const TrackPair& b = t.Pairs[1];
  EXPECT_EQ(b.Pick, "Q 1h 0.1");
  EXPECT_EQ(b.Trades, 3);
  EXPECT_EQ(b.Mean, 0);
  EXPECT_EQ(b.PoolMean, 2.5);
  EXPECT_EQ(b.CumulativePick, 0.5);
  EXPECT_EQ(b.CumulativePool, 5.0 / 3 + 2.5);
  EXPECT_TRUE(std::isnan(b.Market));

  // Pooled: 2 − 1 + 1 + 2 − 3 = 1 over 5 trades; pool 15 over 7; in sample
  // (5 + 3) ÷ 2.
  const TrackPooled& p = t.Pooled;
  EXPECT_EQ(p.Runs, 2);
  EXPECT_EQ(p.Trades, 5);
  EXPECT_EQ(p.Mean, 0.2);
  EXPECT_EQ(p.PoolTrades, 7);
  EXPECT_EQ(p.PoolMean, 15.0 / 7);
  EXPECT_EQ(p.InSampleMean, 4);
  // The units, pair oldest first, then symbol: (−1, 1 trade) (2, 1) of pair
  // 1, (−3, 1) (3, 2) of pair 2. splitmix64 seeded with 0x636f7276616e6533,
  // 20 rounds of 4 draws (indexes from the generator's definition, apart
  // from this code), each round's Σ ROI ÷ Σ trades:
  //   0113 →  0/4   2201 → −5/4   2010 → −3/4   0003 →  0/5   3222 → −6/5
  //   2220 → −10/4  1332 →  5/6   1122 → −2/4   3213 →  5/6   2003 → −2/5
  //   2020 → −8/4   0002 → −6/4   1313 → 10/6   3230 →  2/6   0031 →  3/5
  //   3122 → −1/5   0112 →  0/4   0331 →  7/6   1223 → −1/5   0132 →  1/5
  // sorted, the 2nd is −2 and the 19th 7/6 (⌊20 × 0.05⌋ = 1 from each end).
  EXPECT_EQ(p.Units, 4);
  EXPECT_EQ(p.Low, -2.0);
  EXPECT_EQ(p.High, 7.0 / 6);
  // Each pair alone, by the same recipe: its two units.
  EXPECT_EQ(a.Low, -1.0);
  EXPECT_EQ(a.High, 2.0);
  EXPECT_EQ(b.Low, -3.0);
  EXPECT_EQ(b.High, 1.5);
}

TEST(TrackRecord, MarketMovesAndAPairWithoutNewTrades) {
  std::vector<WalkRun> runs{run("2026-01-01T00:00:00Z", {key("P")}, 5),
                            run("2026-01-02T00:00:00Z", {key("P")}, 3)};
  const TrackRecord t = trackRecordOf(walkForward(runs), 0, {-4.5}, kTrackSeed, 20);
  ASSERT_EQ(t.Pairs.size(), 1u);
  EXPECT_EQ(t.Pairs[0].Trades, 0);
  EXPECT_TRUE(std::isnan(t.Pairs[0].Mean));
  EXPECT_EQ(t.Pairs[0].Note, "no trade entered after the earlier run");
  EXPECT_EQ(t.Pairs[0].Market, -4.5);
  EXPECT_EQ(t.Pooled.Market, -4.5);
  EXPECT_EQ(t.Pooled.Trades, 0);
  EXPECT_TRUE(std::isnan(t.Pooled.Mean));
  EXPECT_TRUE(std::isnan(t.Pooled.Low));
}

}  // namespace
}  // namespace corvane
