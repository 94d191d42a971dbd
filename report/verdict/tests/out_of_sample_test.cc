// Tests of the out-of-sample figures: the blocks of the window and its
// halves, the rank correlation with ties, and the probability of backtest
// overfitting on a matrix small enough to work every split by hand.

#include "out_of_sample.h"

#include <gtest/gtest.h>

#include <cmath>

namespace corvane {
namespace {

// Rows of {sum, count} per block.
BlockMatrix matrixOf(int blocks, const std::vector<std::vector<std::pair<double, int64_t>>>& rows) {
  BlockMatrix m;
  m.Blocks = blocks;
  for (const auto& cells : rows) {
    const size_t row = addBlockRow(m);
    for (int b = 0; b < blocks; ++b) {
      m.Sum[row * blocks + b] = cells[b].first;
      m.Count[row * blocks + b] = cells[b].second;
      m.Hundredths[row * blocks + b] = roiHundredths(cells[b].first);
    }
  }
  return m;
}

TEST(WindowBlock, TenBlocksAndTheHalvesAgreeWithTheIndexRule) {
  struct Case {
    int64_t exit, candles;
    int block;
  };
  for (const Case& c : std::vector<Case>{{0, 300, 0},
                                         {29, 300, 0},
                                         {30, 300, 1},
                                         {149, 300, 4},   // 298 < 300: first half
                                         {150, 300, 5},   // 300: second half
                                         {299, 300, 9},
                                         {300, 300, -1},  // beyond the window
                                         {149, 299, 4},   // 1490 / 299 = 4.98
                                         {150, 299, 5},   // 1500 / 299 = 5.02
                                         {298, 299, 9},
                                         {-1, 299, -1},
                                         {5, 0, -1}}) {
    EXPECT_EQ(windowBlock(c.exit, c.candles), c.block) << c.exit << " of " << c.candles;
  }
  // Block below 5 exactly when exit_index × 2 < candles, for both parities.
  for (int64_t candles : {299, 300}) {
    for (int64_t exit = 0; exit < candles; ++exit) {
      EXPECT_EQ(windowBlock(exit, candles) < 5, exit * 2 < candles) << exit << " of " << candles;
    }
  }
}

TEST(Halves, MeansPerTradeOfEachHalfAndNoneWithoutTrades) {
  // 4 blocks: halves are blocks 0-1 and 2-3.
  const BlockMatrix m = matrixOf(4, {{{3, 2}, {-1, 2}, {0, 0}, {0, 0}}, {{1, 1}, {0, 0}, {5, 1}, {-2, 3}}});
  const HalvesMeans a = halvesMeans(m, 0);
  EXPECT_EQ(a.First, 0.5);  // (3 - 1) / 4
  EXPECT_TRUE(std::isnan(a.Second));
  const HalvesMeans b = halvesMeans(m, 1);
  EXPECT_EQ(b.First, 1.0);
  EXPECT_EQ(b.Second, 0.75);  // (5 - 2) / 4
  const HalvesCorrelation c = halvesCorrelation(m);
  EXPECT_EQ(c.Rows, 1);  // only row 1 has a trade in each half
  EXPECT_TRUE(std::isnan(c.Rho));
}

TEST(Spearman, AverageRanksForTies) {
  EXPECT_EQ(averageRanks({3, 1, 3, 2}), (std::vector<double>{3.5, 1, 3.5, 2}));
  // x ranks 1, 2.5, 2.5, 4; y ranks 1, 3, 2, 4; around 2.5: Σdxdy = 4.5,
  // Σdx² = 4.5, Σdy² = 5, ρ = 4.5 / √22.5 = √0.9.
  EXPECT_DOUBLE_EQ(spearman({1, 2, 2, 3}, {10, 30, 20, 40}), std::sqrt(0.9));
  EXPECT_DOUBLE_EQ(spearman({1, 2, 3}, {3, 2, 1}), -1.0);
  EXPECT_TRUE(std::isnan(spearman({1}, {2})));
  EXPECT_TRUE(std::isnan(spearman({1, 1}, {1, 2})));
}

// Three rows (page order) × four blocks, {sum, count}:
//   row 0: {2,1} {2,1} {-1,1} {0,0}
//   row 1: {1,1} {3,1} { 1,1} {1,1}
//   row 2: {0,0} {0,0} { 2,1} {-2,1}
// The six splits, IS blocks in lexicographic order (ranks among 3 rows,
// ω = rank ÷ 4):
//   IS {0,1}: IS means 2, 2, none → row 0 (tie to the higher row; row 2
//             cannot be picked). OOS -1, 1, 0 → rank 1, λ = ln(1/3).
//   IS {0,2}: IS 0.5, 1, 2 → row 2. OOS 2, 2, -2 → rank 1, λ = ln(1/3).
//   IS {0,3}: IS 2, 1, -2 → row 0. OOS 0.5, 2, 2 → rank 1, λ = ln(1/3).
//   IS {1,2}: IS 0.5, 2, 2 → row 1 (tie). OOS 2, 1, -2 → rank 2, ω = 0.5,
//             λ = 0 (counted as overfit).
//   IS {1,3}: IS 2, 2, -2 → row 0 (tie). OOS 0.5, 1, 2 → rank 1, λ = ln(1/3).
//   IS {2,3}: IS -1, 1, 0 → row 1. OOS 2, 2, 0 (row 2: no OOS trade) → rank
//             2.5 (tied with row 0), ω = 0.625, λ = ln(5/3).
// PBO = 5/6. The pick's OOS means -1, -2, 0.5, 1, 0.5, 2: median 0.5. The
// median rows' 0, 2, 2, 1, 1, 2: median 1.5.
TEST(Overfit, ThreeRowsFourBlocksWorkedByHand) {
  const BlockMatrix m = matrixOf(4, {{{2, 1}, {2, 1}, {-1, 1}, {0, 0}},
                                     {{1, 1}, {3, 1}, {1, 1}, {1, 1}},
                                     {{0, 0}, {0, 0}, {2, 1}, {-2, 1}}});
  const OverfitFigures f = overfitProbability(m);
  ASSERT_TRUE(f.Computed);
  EXPECT_EQ(f.Rows, 3);
  EXPECT_EQ(f.Splits, 6);
  const double third = std::log(1.0 / 3);
  const std::vector<double> want{third, third, third, 0.0, third, std::log(5.0 / 3)};
  ASSERT_EQ(f.Lambdas.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_DOUBLE_EQ(f.Lambdas[i], want[i]) << "split " << i;
  EXPECT_DOUBLE_EQ(f.PBO, 5.0 / 6);
  EXPECT_EQ(f.PickOOSMedian, 0.5);
  EXPECT_EQ(f.TypicalOOSMedian, 1.5);
}

TEST(Overfit, ASplitWithoutAPickAndTooFewRows) {
  // Two blocks: IS {0} has no trade at all (λ NaN, not counted); IS {1}
  // picks row 1 (2 > 1), whose OOS mean 0 ties row 0's: rank 1.5, ω = 0.5.
  const OverfitFigures f = overfitProbability(matrixOf(2, {{{0, 0}, {1, 1}}, {{0, 0}, {2, 1}}}));
  ASSERT_EQ(f.Lambdas.size(), 2u);
  EXPECT_TRUE(std::isnan(f.Lambdas[0]));
  EXPECT_EQ(f.Lambdas[1], 0.0);
  EXPECT_EQ(f.Splits, 1);
  EXPECT_EQ(f.PBO, 1.0);

  const OverfitFigures one = overfitProbability(matrixOf(2, {{{1, 1}, {1, 1}}}));
  EXPECT_FALSE(one.Computed);
  EXPECT_TRUE(std::isnan(one.PBO));
}

// Means that are equal as decimals tie, though the floating-point sums of
// their trades, added in block order, lie a unit apart: 0.3 + 0 = 0.3 but
// 0.1 + 0.2 = 0.30000000000000004. Each case: two rows (page order) × four
// blocks of one trade each ({sum, count}), and λ of the first split (IS
// blocks 0 and 1) out of the two rows (ω = rank ÷ 3).
TEST(ExactTies, EqualMeansTieInThePickAndInTheRanks) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::pair<double, int64_t>>> rows;
    double lambda;
  };
  const std::vector<Case> cases{
      // IS means 0.15 and 0.15: the pick is row 0, ranked higher; OOS 1 and
      // -1: rank 2, ω = 2/3, λ = ln 2 (row 1 picked: ln ½).
      {"in-sample tie goes to the higher row",
       {{{0.3, 1}, {0, 1}, {1, 1}, {0, 0}}, {{0.1, 1}, {0.2, 1}, {-1, 1}, {0, 0}}},
       std::log(2.0)},
      // IS 2 and 1: row 0. OOS 0.15 and 0.15: tied, rank 1.5, ω = ½, λ = 0
      // (ranked below row 1: ln ½).
      {"out-of-sample tie is averaged",
       {{{2, 1}, {0, 0}, {0.3, 1}, {0, 1}}, {{1, 1}, {0, 0}, {0.1, 1}, {0.2, 1}}},
       0.0},
  };
  for (const Case& c : cases) {
    const OverfitFigures f = overfitProbability(matrixOf(4, c.rows));
    ASSERT_FALSE(f.Lambdas.empty()) << c.name;
    EXPECT_DOUBLE_EQ(f.Lambdas[0], c.lambda) << c.name;
  }
  // The halves: first-half means 0.15 (0.3 + 0), 0.15 (0.1 + 0.2) and 1,
  // second-half means 1, 2, 3. Ranks x 1.5, 1.5, 3 and y 1, 2, 3 around 2:
  // Σdxdy = 1.5, Σdx² = 1.5, Σdy² = 2, ρ = 1.5 ÷ √3 (1 were the tie broken).
  const BlockMatrix m = matrixOf(4, {{{0.3, 1}, {0, 1}, {1, 1}, {0, 0}},
                                     {{0.1, 1}, {0.2, 1}, {2, 1}, {0, 0}},
                                     {{1, 1}, {0, 0}, {3, 1}, {0, 0}}});
  const HalvesCorrelation h = halvesCorrelation(m);
  EXPECT_EQ(h.Rows, 3);
  EXPECT_DOUBLE_EQ(h.Rho, 1.5 / std::sqrt(3.0));
}

TEST(Overfit, TenBlocksGiveTheSplitsInLexicographicOrder) {
  // Row 0 trades in blocks 0-4 only (-1 each), row 1 in 5-9 only (+1 each).
  // The first split (IS 0-4) can pick row 0 alone; its OOS mean is 0 (no
  // OOS trade), below row 1's 1: rank 1 of 2, ω = 1/3.
  std::vector<std::pair<double, int64_t>> early(10, {0, 0}), late(10, {0, 0});
  for (int b = 0; b < 5; ++b) early[b] = {-1, 1};
  for (int b = 5; b < 10; ++b) late[b] = {1, 1};
  const OverfitFigures f = overfitProbability(matrixOf(10, {early, late}));
  ASSERT_EQ(f.Lambdas.size(), 252u);
  EXPECT_DOUBLE_EQ(f.Lambdas.front(), std::log(0.5));  // ω = 1/3: ln(1/3 ÷ 2/3)
  // The last split (IS 5-9) picks row 1, whose OOS mean 0 (no OOS trade) is
  // above row 0's -1: rank 2, ω = 2/3.
  EXPECT_DOUBLE_EQ(f.Lambdas.back(), std::log(2.0));
}

}  // namespace
}  // namespace corvane
