// The heatmaps' axes and the rankings of combinations and symbols. See
// ranking.h.

#include "ranking.h"

#include <algorithm>
#include <array>
#include <functional>

#include "schema.h"

namespace corvane {

namespace {

// Index of `name` in the grid list, or the list's length when absent.
template <size_t N>
size_t gridIndex(const std::array<std::string_view, N>& grid, std::string_view name) {
  // std::find returns the end when the name is absent, so the index is then N and every unknown
  // name sorts after all grid names.
  return static_cast<size_t>(std::find(grid.begin(), grid.end(), name) - grid.begin());
}

// Grid values first in grid order, then the others by name.
template <size_t N>
bool gridNameLess(const std::array<std::string_view, N>& grid, std::string_view a,
                  std::string_view b) {
  // Both unknown names get the same index N, so they fall through to name order. With a grid
  // {"a","b"}, "b" comes before "alpha", which comes before "zeta".
  const size_t ia = gridIndex(grid, a);
  const size_t ib = gridIndex(grid, b);
  if (ia != ib) return ia < ib;
  return a < b;
}

// The ROI is kept as an exact sum; it becomes a double only here, for comparing.
double roiOf(const Tally& t) { return sumValue(t.ROI); }

}  // namespace

// Strategy and interval follow their grid lists. Thresholds have no grid here and compare
// numerically.
bool comboGridLess(const ComboKey& a, const ComboKey& b) {
  if (a.Strategy != b.Strategy) return gridNameLess(strategies, a.Strategy, b.Strategy);
  if (a.Interval != b.Interval) return gridNameLess(intervals, a.Interval, b.Interval);
  return a.Threshold < b.Threshold;
}

namespace {

// The values of one axis: every grid value, then the kMaxOtherAxisValues
// other values with the most lines (ties in axis order), all in axis order.
template <typename T, typename Less>
std::vector<T> axisValues(const std::vector<T>& grid, const std::map<T, int64_t>& linesOf,
                          Less less) {
  // Iterating the std::map yields values in key order. For the non-grid values of each axis this
  // is already axis order: by name for strings, numeric for thresholds.
  std::vector<std::pair<T, int64_t>> others;
  for (const auto& [value, lines] : linesOf) {
    if (std::find(grid.begin(), grid.end(), value) == grid.end()) others.emplace_back(value, lines);
  }
  // A stable sort by descending line count leaves ties in that axis order. With {w:5, x:10, y:50,
  // z:50}, the order is y, z, x, w, and the cap below keeps y, z and x.
  std::stable_sort(others.begin(), others.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (others.size() > kMaxOtherAxisValues) others.resize(kMaxOtherAxisValues);
  std::vector<T> values = grid;
  for (auto& [value, lines] : others) values.push_back(value);
  // Re-sorts the grid and the kept other values together into axis order, so the kept others are
  // interleaved by the axis's own rule.
  std::sort(values.begin(), values.end(), less);
  return values;
}

}  // namespace

// Line counts per value are summed over the kept combinations only. They decide which non-grid
// values make it onto the axes.
HeatmapAxes heatmapAxes(const Report& r) {
  std::map<std::string, int64_t> strategyLines;
  std::map<std::string, int64_t> intervalLines;
  std::map<double, int64_t> thresholdLines;
  for (const auto& [key, tally] : r.Combos) {
    strategyLines[key.Strategy] += tally.Lines;
    intervalLines[key.Interval] += tally.Lines;
    thresholdLines[key.Threshold] += tally.Lines;
  }
  // Only strategies get filtered to those that occur. Every grid interval and threshold is passed
  // to axisValues whether or not it occurs.
  std::vector<std::string> gridStrategies;  // those that occur
  for (std::string_view s : strategies) {
    if (strategyLines.count(std::string(s))) gridStrategies.emplace_back(s);
  }
  HeatmapAxes axes;
  axes.Strategies = axisValues(gridStrategies, strategyLines,
                               [](const std::string& a, const std::string& b) {
                                 return gridNameLess(strategies, a, b);
                               });
  axes.Intervals = axisValues(std::vector<std::string>(intervals.begin(), intervals.end()),
                              intervalLines, [](const std::string& a, const std::string& b) {
                                return gridNameLess(intervals, a, b);
                              });
  // std::less leaves Thresholds in ascending order, which the binary_search in onAxes depends on.
  axes.Thresholds = axisValues(std::vector<double>(thresholds.begin(), thresholds.end()),
                               thresholdLines, std::less<double>());
  return axes;
}

bool onAxes(const HeatmapAxes& axes, const ComboKey& key) {
  // Thresholds must stay sorted ascending for binary_search, which compares doubles exactly.
  // Strategies and intervals are searched linearly.
  return std::binary_search(axes.Thresholds.begin(), axes.Thresholds.end(), key.Threshold) &&
         std::find(axes.Strategies.begin(), axes.Strategies.end(), key.Strategy) !=
             axes.Strategies.end() &&
         std::find(axes.Intervals.begin(), axes.Intervals.end(), key.Interval) !=
             axes.Intervals.end();
}

std::vector<std::pair<std::string, SymbolTally>> rankSymbols(const Report& r, bool bestFirst,
                                                             size_t limit) {
  std::vector<std::pair<std::string, SymbolTally>> ranked;
  for (const auto& [name, tally] : r.Symbols) {
    // Symbols with only failed series (no result line) are left out of the ranking.
    if (tally.Results.Lines > 0) ranked.emplace_back(name, tally);
  }
  // Ties go to the name in ascending order for both directions, so equal-ROI symbols appear in the
  // same order in the best and worst lists.
  std::sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
    const double ra = roiOf(a.second.Results);
    const double rb = roiOf(b.second.Results);
    if (ra != rb) return bestFirst ? ra > rb : ra < rb;
    return a.first < b.first;
  });
  // A limit of 0 returns an empty list.
  if (ranked.size() > limit) ranked.resize(limit);
  return ranked;
}

// A combination enters Combos only when a result line of it is added, so every one counted here
// has lines.
int64_t combosWithoutTrades(const Report& r) {
  int64_t n = 0;
  for (const auto& [key, tally] : r.Combos) {
    if (tally.Trades == 0) n++;
  }
  return n;
}

}  // namespace corvane
