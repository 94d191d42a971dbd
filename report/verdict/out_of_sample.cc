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

// The mean per trade of a row over the blocks marked in `take`, the sums
// added in block order; NaN without a trade.
double meanOver(const BlockMatrix& m, size_t row, const std::vector<bool>& take) {
  double sum = 0;
  int64_t count = 0;
  for (int b = 0; b < m.Blocks; ++b) {
    if (!take[static_cast<size_t>(b)]) continue;
    const size_t cell = row * static_cast<size_t>(m.Blocks) + static_cast<size_t>(b);
    sum += m.Sum[cell];
    count += m.Count[cell];
  }
  return count > 0 ? sum / static_cast<double>(count) : kNaN;
}

// The average rank of `value` among `values` (1 the lowest).
double rankAmong(double value, const std::vector<double>& values) {
  int64_t below = 0, equal = 0;
  for (double v : values) {
    if (v < value) ++below;
    if (v == value) ++equal;
  }
  return static_cast<double>(below) + static_cast<double>(equal + 1) / 2;
}

// Advances `pick` (k ascending indices below n) to the next k-subset in
// lexicographic order; false after the last.
bool nextSubset(std::vector<int>& pick, int n) {
  const int k = static_cast<int>(pick.size());
  int i = k - 1;
  while (i >= 0 && pick[static_cast<size_t>(i)] == n - k + i) --i;
  if (i < 0) return false;
  ++pick[static_cast<size_t>(i)];
  for (int j = i + 1; j < k; ++j) pick[static_cast<size_t>(j)] = pick[static_cast<size_t>(j - 1)] + 1;
  return true;
}

}  // namespace

size_t addBlockRow(BlockMatrix& m) {
  const size_t row = blockRows(m);
  m.Sum.resize(m.Sum.size() + static_cast<size_t>(m.Blocks), 0.0);
  m.Count.resize(m.Count.size() + static_cast<size_t>(m.Blocks), 0);
  return row;
}

HalvesMeans halvesMeans(const BlockMatrix& m, size_t row) {
  std::vector<bool> first(static_cast<size_t>(m.Blocks), false);
  for (int b = 0; b < m.Blocks / 2; ++b) first[static_cast<size_t>(b)] = true;
  std::vector<bool> second(first);
  second.flip();
  return HalvesMeans{meanOver(m, row, first), meanOver(m, row, second)};
}

std::vector<double> averageRanks(const std::vector<double>& values) {
  std::vector<size_t> order(values.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&values](size_t a, size_t b) { return values[a] < values[b]; });
  std::vector<double> ranks(values.size());
  for (size_t i = 0; i < order.size();) {
    size_t j = i;
    while (j + 1 < order.size() && values[order[j + 1]] == values[order[i]]) ++j;
    // Places i..j (0-based) share the mean of ranks i+1..j+1.
    const double rank = static_cast<double>(i + j + 2) / 2;
    for (size_t k = i; k <= j; ++k) ranks[order[k]] = rank;
    i = j + 1;
  }
  return ranks;
}

double spearman(const std::vector<double>& x, const std::vector<double>& y) {
  const size_t n = x.size();
  if (n < 2 || y.size() != n) return kNaN;
  const std::vector<double> rx = averageRanks(x), ry = averageRanks(y);
  const double mean = static_cast<double>(n + 1) / 2;  // the mean of any average ranks
  double sxy = 0, sxx = 0, syy = 0;
  for (size_t i = 0; i < n; ++i) {
    const double dx = rx[i] - mean, dy = ry[i] - mean;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  if (sxx == 0 || syy == 0) return kNaN;
  return sxy / std::sqrt(sxx * syy);
}

HalvesCorrelation halvesCorrelation(const BlockMatrix& m) {
  std::vector<double> first, second;
  for (size_t row = 0; row < blockRows(m); ++row) {
    const HalvesMeans h = halvesMeans(m, row);
    if (std::isnan(h.First) || std::isnan(h.Second)) continue;
    first.push_back(h.First);
    second.push_back(h.Second);
  }
  return HalvesCorrelation{spearman(first, second), static_cast<int64_t>(first.size())};
}

OverfitFigures overfitProbability(const BlockMatrix& m) {
  OverfitFigures out;
  out.PBO = out.PickOOSMedian = out.TypicalOOSMedian = kNaN;
  const size_t rows = blockRows(m);
  out.Rows = static_cast<int64_t>(rows);
  if (rows < 2 || m.Blocks < 2 || m.Blocks % 2 != 0) return out;
  out.Computed = true;

  std::vector<int> is(static_cast<size_t>(m.Blocks / 2));
  std::iota(is.begin(), is.end(), 0);
  std::vector<double> pickOOS, typicalOOS, oos(rows);
  int64_t overfit = 0;
  do {
    std::vector<bool> inSample(static_cast<size_t>(m.Blocks), false);
    for (int b : is) inSample[static_cast<size_t>(b)] = true;
    std::vector<bool> outOfSample(inSample);
    outOfSample.flip();
    size_t pick = rows;
    double best = 0;
    for (size_t row = 0; row < rows; ++row) {
      const double mean = meanOver(m, row, inSample);
      if (!std::isnan(mean) && (pick == rows || mean > best)) {
        pick = row;
        best = mean;
      }
      const double held = meanOver(m, row, outOfSample);
      oos[row] = std::isnan(held) ? 0 : held;
    }
    if (pick == rows) {
      out.Lambdas.push_back(kNaN);
      continue;
    }
    const double omega = rankAmong(oos[pick], oos) / static_cast<double>(rows + 1);
    const double lambda = std::log(omega / (1 - omega));
    out.Lambdas.push_back(lambda);
    ++out.Splits;
    if (lambda <= 0) ++overfit;
    pickOOS.push_back(oos[pick]);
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
