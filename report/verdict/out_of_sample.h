// Out-of-sample evidence for a ranking of combinations, from one run's
// trades: each trade placed in one of the equal blocks of its series'
// window by the candle it closed on, the rows' means on the first and the
// second half of the window and the rank correlation between them, and the
// probability that the pick of the best row is overfit, by combinatorially
// symmetric cross-validation (Bailey, Borwein, López de Prado and Zhu, "The
// probability of backtest overfitting"). Plain inputs: the ROI given is
// already net of costs where a fee is set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "exact_mean.h"
#include "held_out.h"

namespace corvane {

// Rows × blocks: the summed ROI, the count and the summed ROI before costs
// in hundredths (exact_mean.h) of each row's trades in each block,
// row-major (cell = row × Blocks + block). Means are compared through the
// hundredths, exactly, net of CostUnits per trade; the sums give the
// figures shown.
struct BlockMatrix {
  int Blocks = kWindowBlocks;
  std::vector<double> Sum;
  std::vector<int64_t> Count;
  std::vector<__int128> Hundredths;
  int64_t CostUnits = 0;  // costUnits(Report::Cost)
};
inline size_t blockRows(const BlockMatrix& m) {
  return m.Blocks > 0 ? m.Count.size() / static_cast<size_t>(m.Blocks) : 0;
}
// Appends a row of empty blocks; returns its index.
size_t addBlockRow(BlockMatrix& m);

// The mean ROI per trade of a row's trades in the first half of the blocks
// and in the second half (with 10 blocks: exitIndex × 2 < candles and the
// rest); NaN for a half without a trade. The sums of the blocks are added in
// block order.
struct HalvesMeans {
  double First;
  double Second;
};
HalvesMeans halvesMeans(const BlockMatrix& m, size_t row);

// Ranks 1..n of `values`, 1 the lowest, ties given their average rank.
std::vector<double> averageRanks(const std::vector<double>& values);
// The same for means, compared exactly (exact_mean.h).
std::vector<double> averageRanks(const std::vector<ExactMean>& means, int64_t costUnits);

// The Spearman rank correlation of the pairs (x[i], y[i]): the Pearson
// correlation of their average ranks. NaN with fewer than 2 pairs or when
// either side holds a single value.
double spearman(const std::vector<double>& x, const std::vector<double>& y);
// The same from the average ranks of each side.
double spearmanOfRanks(const std::vector<double>& rx, const std::vector<double>& ry);

// The rank correlation between the halves of the rows that have a trade in
// each half, and how many rows that is.
struct HalvesCorrelation {
  double Rho = std::numeric_limits<double>::quiet_NaN();
  int64_t Rows = 0;
};
HalvesCorrelation halvesCorrelation(const BlockMatrix& m);

// The probability of backtest overfitting of the rule "pick the row with the
// highest mean per trade", for the rows of `m` in the ranking's order (ties
// go to the earlier row; means compared exactly). For each way of taking half of the blocks as
// in-sample (IS), in lexicographic order of the IS blocks: the pick is the
// row with the highest IS mean per trade (rows without an IS trade cannot
// be picked), its out-of-sample (OOS) mean is ranked among every row's OOS
// mean (0 for a row without an OOS trade; rank 1 the lowest, ties averaged),
// ω = rank ÷ (rows + 1) and λ = ln(ω ÷ (1 − ω)).
struct OverfitFigures {
  bool Computed = false;   // false with fewer than 2 rows or an odd block count
  int64_t Rows = 0;
  int64_t Splits = 0;      // the splits with a pick: the PBO's denominator
  double PBO = std::numeric_limits<double>::quiet_NaN();  // the share of those with λ ≤ 0
  double PickOOSMedian = std::numeric_limits<double>::quiet_NaN();  // median over the splits of the pick's OOS mean
  double TypicalOOSMedian = std::numeric_limits<double>::quiet_NaN();  // median over the splits of the median row's OOS mean
  std::vector<double> Lambdas;  // one per split, NaN where no row could be picked
};
OverfitFigures overfitProbability(const BlockMatrix& m);

}  // namespace corvane
