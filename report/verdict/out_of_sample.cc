// Blocks of the window, halves, rank correlation and the probability of
// backtest overfitting. See out_of_sample.h.

#include "out_of_sample.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace corvane {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The mean per trade of a row over the blocks marked in `take`: its value
// (the sums added in block order; NaN without a trade) and exactly.
struct BlocksMean {
  double Value = kNaN;
  ExactMean Exact;
};
// `take` needs one entry per block. Value divides the double sums by the count, and Exact adds the
// hundredths and counts for exact comparison; with no trade in the marked blocks, Value stays NaN
// and Exact.Count is 0.
BlocksMean meanOver(const BlockMatrix& m, size_t row, const std::vector<bool>& take) {
  double sum = 0;
  BlocksMean out;
  for (int b = 0; b < m.Blocks; ++b) {
    if (!take[static_cast<size_t>(b)]) continue;
    const size_t cell = row * static_cast<size_t>(m.Blocks) + static_cast<size_t>(b);
    sum += m.Sum[cell];
    out.Exact.Hundredths += m.Hundredths[cell];
    out.Exact.Count += m.Count[cell];
  }
  if (out.Exact.Count > 0) out.Value = sum / static_cast<double>(out.Exact.Count);
  return out;
}

// The average rank of `value` among `values` (1 the lowest), compared
// exactly; a mean of no trade counts as 0.
double rankAmong(const ExactMean& value, const std::vector<ExactMean>& values, int64_t costUnits) {
  // In overfitProbability, `values` holds `value` itself, so `equal` counts it. Example values 1,
  // 3, 3, 5 and value 3: below 1, equal 2, rank 1 + 3 ÷ 2 = 2.5, the mean of places 2 and 3.
  int64_t below = 0, equal = 0;
  for (const ExactMean& v : values) {
    const int c = compareNetMeans(v, value, costUnits);
    if (c < 0) ++below;
    if (c == 0) ++equal;
  }
  return static_cast<double>(below) + static_cast<double>(equal + 1) / 2;
}

// Ranks 1..n of the items, by `less` and `same` on their indexes: ties
// given their average rank.
template <typename Less, typename Same>
std::vector<double> ranksBy(size_t n, Less less, Same same) {
  // stable_sort keeps equal items in index order; a run of ties is found by comparing each next
  // item with the run's first. Example values 4, 2, 2: ranks 3, 1.5, 1.5.
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), less);
  std::vector<double> ranks(n);
  for (size_t i = 0; i < order.size();) {
    size_t j = i;
    while (j + 1 < order.size() && same(order[j + 1], order[i])) ++j;
    // Places i..j (0-based) share the mean of ranks i+1..j+1.
    const double rank = static_cast<double>(i + j + 2) / 2;
    for (size_t k = i; k <= j; ++k) ranks[order[k]] = rank;
    i = j + 1;
  }
  return ranks;
}

// Advances `pick` (k ascending indices below n) to the next k-subset in
// lexicographic order; false after the last.
bool nextSubset(std::vector<int>& pick, int n) {
  // Finds the last position that can still rise, raises it, and resets those after it to
  // consecutive values. Example n 4, k 2: {0,1}, {0,2}, {0,3}, {1,2}, {1,3}, {2,3}, then false.
  const int k = static_cast<int>(pick.size());
  int i = k - 1;
  while (i >= 0 && pick[static_cast<size_t>(i)] == n - k + i) --i;
  if (i < 0) return false;
  ++pick[static_cast<size_t>(i)];
  for (int j = i + 1; j < k; ++j) pick[static_cast<size_t>(j)] = pick[static_cast<size_t>(j - 1)] + 1;
  return true;
}

}  // namespace

// The row's index is taken before the three vectors grow by Blocks zeroed cells.
size_t addBlockRow(BlockMatrix& m) {
  const size_t row = blockRows(m);
  m.Sum.resize(m.Sum.size() + static_cast<size_t>(m.Blocks), 0.0);
  m.Count.resize(m.Count.size() + static_cast<size_t>(m.Blocks), 0);
  m.Hundredths.resize(m.Hundredths.size() + static_cast<size_t>(m.Blocks), 0);
  return row;
}

HalvesMeans halvesMeans(const BlockMatrix& m, size_t row) {
  std::vector<bool> first(static_cast<size_t>(m.Blocks), false);
  // The first half is blocks 0 to Blocks ÷ 2 − 1; with an odd count, the middle block falls in the
  // second half.
  for (int b = 0; b < m.Blocks / 2; ++b) first[static_cast<size_t>(b)] = true;
  std::vector<bool> second(first);
  second.flip();
  return HalvesMeans{meanOver(m, row, first).Value, meanOver(m, row, second).Value};
}

std::vector<double> averageRanks(const std::vector<double>& values) {
  return ranksBy(
      values.size(), [&values](size_t a, size_t b) { return values[a] < values[b]; },
      [&values](size_t a, size_t b) { return values[a] == values[b]; });
}

// Ties are means that are exactly equal under compareNetMeans, not doubles that happen to round
// alike.
std::vector<double> averageRanks(const std::vector<ExactMean>& means, int64_t costUnits) {
  return ranksBy(
      means.size(),
      [&](size_t a, size_t b) { return compareNetMeans(means[a], means[b], costUnits) < 0; },
      [&](size_t a, size_t b) { return compareNetMeans(means[a], means[b], costUnits) == 0; });
}

double spearman(const std::vector<double>& x, const std::vector<double>& y) {
  if (x.size() < 2 || y.size() != x.size()) return kNaN;
  return spearmanOfRanks(averageRanks(x), averageRanks(y));
}

double spearmanOfRanks(const std::vector<double>& rx, const std::vector<double>& ry) {
  const size_t n = rx.size();
  if (n < 2 || ry.size() != n) return kNaN;
  const double mean = static_cast<double>(n + 1) / 2;  // the mean of any average ranks
  double sxy = 0, sxx = 0, syy = 0;
  for (size_t i = 0; i < n; ++i) {
    const double dx = rx[i] - mean, dy = ry[i] - mean;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  // When every rank on one side is alike, there is no variance to divide by.
  if (sxx == 0 || syy == 0) return kNaN;
  return sxy / std::sqrt(sxx * syy);
}

HalvesCorrelation halvesCorrelation(const BlockMatrix& m) {
  std::vector<bool> firstHalf(static_cast<size_t>(m.Blocks), false);
  for (int b = 0; b < m.Blocks / 2; ++b) firstHalf[static_cast<size_t>(b)] = true;
  std::vector<bool> secondHalf(firstHalf);
  secondHalf.flip();
  std::vector<ExactMean> first, second;
  for (size_t row = 0; row < blockRows(m); ++row) {
    const ExactMean a = meanOver(m, row, firstHalf).Exact;
    const ExactMean b = meanOver(m, row, secondHalf).Exact;
    // A row missing a trade in either half is left out of both sides, and the ranks are then taken
    // among the remaining rows only.
    if (a.Count == 0 || b.Count == 0) continue;
    first.push_back(a);
    second.push_back(b);
  }
  return HalvesCorrelation{spearmanOfRanks(averageRanks(first, m.CostUnits),
                                           averageRanks(second, m.CostUnits)),
                           static_cast<int64_t>(first.size())};
}

OverfitFigures overfitProbability(const BlockMatrix& m) {
  OverfitFigures out;
  out.PBO = out.PickOOSMedian = out.TypicalOOSMedian = kNaN;
  const size_t rows = blockRows(m);
  out.Rows = static_cast<int64_t>(rows);
  // Each split must take exactly half the blocks; with 10 blocks there are C(10, 5) = 252 splits.
  if (rows < 2 || m.Blocks < 2 || m.Blocks % 2 != 0) return out;
  out.Computed = true;

  // The first subset is blocks 0 to Blocks ÷ 2 − 1; the do-while handles it before nextSubset
  // advances.
  std::vector<int> is(static_cast<size_t>(m.Blocks / 2));
  std::iota(is.begin(), is.end(), 0);
  std::vector<double> pickOOS, typicalOOS, oos(rows);
  std::vector<ExactMean> oosExact(rows);
  int64_t overfit = 0;
  do {
    std::vector<bool> inSample(static_cast<size_t>(m.Blocks), false);
    for (int b : is) inSample[static_cast<size_t>(b)] = true;
    std::vector<bool> outOfSample(inSample);
    outOfSample.flip();
    // pick == rows means no pick yet. The strict comparison leaves ties to the earlier row, and a
    // row without an in-sample trade is never picked.
    size_t pick = rows;
    ExactMean best;
    for (size_t row = 0; row < rows; ++row) {
      const ExactMean mean = meanOver(m, row, inSample).Exact;
      if (mean.Count > 0 && (pick == rows || compareNetMeans(mean, best) > 0)) {
        pick = row;
        best = mean;
      }
      const BlocksMean held = meanOver(m, row, outOfSample);
      // The double figure counts a row without an out-of-sample trade as 0, in step with how its
      // exact mean of count 0 is ranked.
      oos[row] = std::isnan(held.Value) ? 0 : held.Value;
      oosExact[row] = held.Exact;  // no trade: 0
    }
    // Such a split gets a NaN λ and is not counted in Splits; `continue` in a do-while still runs
    // nextSubset.
    if (pick == rows) {
      out.Lambdas.push_back(kNaN);
      continue;
    }
    // The rank lies in 1..rows, so ω is strictly between 0 and 1 and λ is finite. Example 4 rows,
    // pick ranked 2: ω 0.4, λ ≈ −0.41, an overfit split; a pick exactly at the middle rank gives λ
    // 0 and counts too.
    const double omega =
        rankAmong(oosExact[pick], oosExact, m.CostUnits) / static_cast<double>(rows + 1);
    const double lambda = std::log(omega / (1 - omega));
    out.Lambdas.push_back(lambda);
    ++out.Splits;
    if (lambda <= 0) ++overfit;
    pickOOS.push_back(oos[pick]);
    // The median of every row's out-of-sample value in this split, with rows that have no trade
    // there counted as 0.
    typicalOOS.push_back(medianOf(oos));
  } while (nextSubset(is, m.Blocks));
  if (out.Splits > 0) {
    out.PBO = static_cast<double>(overfit) / static_cast<double>(out.Splits);
    out.PickOOSMedian = medianOf(pickOOS);
    out.TypicalOOSMedian = medianOf(typicalOOS);
  }
  return out;
}

}  // namespace corvane
