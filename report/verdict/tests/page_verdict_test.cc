// Tests of the page's one verdict: each of its three words, and each reason
// the rule gives for "No edge", on hand-made rankings.

#include "page_verdict.h"

#include <gtest/gtest.h>

#include <cmath>

namespace corvane {
namespace {

// Builds `judged` rows followed by `tooFew` rows marked TooFew. Row i gets threshold 0.05 × (i +
// 1) and mean 4.52 − i, so the first row names "strategy1_baseline 15m 0.05" with mean 4.52, the
// pick and mean the cases expect. With the default, ranking(92) holds 93 rows, of which 92 can be
// judged.
Verdict ranking(int judged, int tooFew = 1) {
  Verdict v;
  for (int i = 0; i < judged + tooFew; ++i) {
    ComboFigures f;
    f.Key = ComboKey{"strategy1_baseline", "15m", 0.05 * (i + 1)};
    f.Thresholds = {f.Key.Threshold};
    f.MeanTradeROI = 4.52 - i;
    f.TooFew = i >= judged;
    v.Ranked.push_back(f);
  }
  return v;
}

// Mean is the midpoint, and ReachesZero is set when low is 0 or below, so choice(0, 9.04, 0.23)
// counts as reaching 0. Rounds is 1000, which is why a chance of 0.23 reads "230 of 1,000 rounds".
ChoiceFigures choice(double low, double high, double chance) {
  ChoiceFigures c;
  c.Computed = true;
  c.Mean = (low + high) / 2;
  c.Low = low;
  c.High = high;
  c.Chance = chance;
  c.Rounds = 1000;
  c.ReachesZero = low <= 0;
  return c;
}

// Only the pooled figures are set, and every track spans 12 runs: the "followed for 12 runs" in
// each expected reason.
TrackRecord track(int64_t trades, double low, double mean, double high, double pool) {
  TrackRecord t;
  t.Pooled.Runs = 12;
  t.Pooled.Trades = trades;
  t.Pooled.Low = low;
  t.Pooled.Mean = mean;
  t.Pooled.High = high;
  t.Pooled.PoolMean = pool;
  // Exactly: each figure as a mean of one trade, in hundredths.
  t.Pooled.LowExact = ExactMean{std::llround(low * 100), 1};
  t.Pooled.HighExact = ExactMean{std::llround(high * 100), 1};
  t.Pooled.PoolExact = ExactMean{std::llround(pool * 100), 1};
  return t;
}

// With 0 or 1 judged rows the word is "Too little to tell" even though the interval 1 … 8 lies
// above 0, so the row count alone decides it. The pick is empty only when no row is judged.
TEST(PageVerdict, TooLittleToTellWithFewerThanTwoRows) {
  for (int judged : {0, 1}) {
    SCOPED_TRACE(judged);
    const Verdict v = ranking(judged);
    VerdictInputs in;
    in.Ranking = &v;
    in.Choice = choice(1, 8, 0.01);
    const PageVerdict p = decideVerdict(in);
    EXPECT_EQ(p.Word, "Too little to tell");
    EXPECT_EQ(p.Causes, std::vector<VerdictCause>{VerdictCause::TooFewRows});
    EXPECT_EQ(p.Pick, judged == 0 ? "" : "strategy1_baseline 15m 0.05");
    EXPECT_EQ(p.Reason, std::string(judged == 0 ? "No row" : "Only 1 row") +
                            " can be judged (30 trades on 5 symbols or more): there is no best "
                            "of many to judge.");
  }
}

TEST(PageVerdict, NoEdgeSaysWhichPartOfTheRuleHolds) {
  // Each case below raises one cause only: a choice low above 0, a PBO below 0.5 or no track
  // record keeps each of the other two from firing.
  const Verdict v = ranking(92);
  // Its 90 % interval -1.2 … -0.1 lies wholly below the pool's 0.8, which gives TrackBelowPool.
  const TrackRecord below = track(340, -1.2, -0.5, -0.1, 0.8);
  struct Case {
    const char* name;
    ChoiceFigures choice;
    double pbo;
    const TrackRecord* track;
    std::vector<VerdictCause> causes;
    std::string reason;
  } cases[] = {
      {"interval reaches 0", choice(0, 9.04, 0.23), 0.2, nullptr,
       {VerdictCause::IntervalReaches0},
       "The best of 92 rows does no better than chance would: adjusted for that choice, its "
       "90 % interval 0.00 … +9.04 reaches 0 (chance alone makes the best of 92 look this "
       "good in 230 of 1,000 rounds)."},
      {"overfit", choice(0.4, 8.64, 0.02), 0.69, nullptr, {VerdictCause::Overfit},
       "Picked on half of the window, it is overfit with probability 0.69 (0.5 or more: no "
       "better than a row taken at random)."},
      {"overfit at exactly 0.5", choice(0.4, 8.64, 0.02), 0.5, nullptr, {VerdictCause::Overfit},
       "Picked on half of the window, it is overfit with probability 0.50 (0.5 or more: no "
       "better than a row taken at random)."},
      {"track below the pool", choice(0.4, 8.64, 0.02), 0.1, &below,
       {VerdictCause::TrackBelowPool},
       "Following the page did worse than a row taken at random: followed for 12 runs: -0.50 "
       "per trade over 340 trades, 90 %: -1.20 … -0.10, wholly below the pool's +0.80."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VerdictInputs in;
    in.Ranking = &v;
    in.Choice = c.choice;
    in.PBO = c.pbo;
    in.Track = c.track;
    const PageVerdict p = decideVerdict(in);
    EXPECT_EQ(p.Word, "No edge");
    EXPECT_EQ(p.Causes, c.causes);
    EXPECT_EQ(p.Reason, c.reason);
    EXPECT_EQ(p.Pick, "strategy1_baseline 15m 0.05");
    EXPECT_EQ(p.Mean, 4.52);
    EXPECT_EQ(p.JudgedRows, 92);
  }
  // All at once: each said, joined.
  VerdictInputs in;
  in.Ranking = &v;
  // Low -0.4, PBO 0.7 and the track below raise all three causes, in that order. The reason joins
  // them with "; and " and lowercases each later clause's first word.
  in.Choice = choice(-0.4, 9.44, 0.3);
  in.PBO = 0.7;
  in.Track = &below;
  const PageVerdict p = decideVerdict(in);
  EXPECT_EQ(p.Causes, (std::vector<VerdictCause>{VerdictCause::IntervalReaches0,
                                                  VerdictCause::Overfit,
                                                  VerdictCause::TrackBelowPool}));
  EXPECT_NE(p.Reason.find("reaches 0 (chance"), std::string::npos);
  EXPECT_NE(p.Reason.find("; and picked on half"), std::string::npos);
  EXPECT_NE(p.Reason.find("; and following the page"), std::string::npos);
}

TEST(PageVerdict, EdgeSaysWhetherFollowingThePageConfirmedIt) {
  const Verdict v = ranking(92);
  // Lower bound 0.4 over 340 trades confirms, and -0.2 reaches 0. 99 trades fall short of 100, so
  // that track is only "not yet confirmed" and adds no cause, though it lies wholly below the
  // pool.
  const TrackRecord confirmed = track(340, 0.4, 1.9, 3.3, 0.8);
  const TrackRecord reachesZero = track(340, -0.2, 1.9, 3.3, 0.8);
  const TrackRecord short99 = track(99, -9, -5, -3, 0.8);  // below the pool, but too short
  struct Case {
    const char* name;
    const TrackRecord* track;
    bool confirmed;
    std::string ending;
  } cases[] = {
      {"no track record", nullptr, false,
       "; an edge in this run's window only, not yet followed."},
      {"confirmed", &confirmed, true,
       "; followed for 12 runs: +1.90 per trade over 340 trades, 90 %: +0.40 … +3.30: "
       "following the page has confirmed it."},
      {"interval reaches 0", &reachesZero, false,
       "; followed for 12 runs: +1.90 per trade over 340 trades, 90 %: -0.20 … +3.30: not "
       "confirmed (the interval reaches 0)."},
      {"fewer than 100 trades", &short99, false,
       "; followed for 12 runs: -5.00 per trade over 99 trades, 90 %: -9.00 … -3.00: not yet "
       "confirmed (fewer than 100 trades followed)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VerdictInputs in;
    in.Ranking = &v;
    // Low 0.01 above 0 and PBO 0.49 below 0.5 give "Edge" in every case, so only the track ending
    // varies.
    in.Choice = choice(0.01, 9.03, 0.04);
    in.PBO = 0.49;
    in.Track = c.track;
    const PageVerdict p = decideVerdict(in);
    EXPECT_EQ(p.Word, "Edge");
    EXPECT_TRUE(p.Causes.empty());
    EXPECT_EQ(p.TrackConfirmed, c.confirmed);
    EXPECT_EQ(p.Reason,
              "The best of 92 rows stays above 0 after adjusting for that choice (90 %: +0.01 "
              "… +9.03; chance alone makes the best of 92 look this good in 40 of 1,000 "
              "rounds), and is overfit with probability 0.49, below 0.5" + c.ending);
  }
}

}  // namespace
}  // namespace corvane
