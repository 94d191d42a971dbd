// The heatmaps' axes, the grid order of combinations, the symbols ranked by
// their summed ROI (the page's best and worst symbols) and the count of
// combinations without a trade, drawn from a merged tally. The ranking of
// combinations is the verdict's (verdict/combo_figures.h).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tally.h"

namespace corvane {

// The axes of the heatmaps: every grid interval and threshold, the grid
// strategies that occur, and after them up to kMaxOtherAxisValues other
// values of each found in the lines, those with the most lines (intervals
// and strategies by name, thresholds in numeric order). Combinations with
// any other value are listed in a table instead.
struct HeatmapAxes {
  std::vector<std::string> Strategies;
  std::vector<std::string> Intervals;
  std::vector<double> Thresholds;
};
inline constexpr size_t kMaxOtherAxisValues = 3;
HeatmapAxes heatmapAxes(const Report& r);

// Whether the combination has a cell in the heatmaps.
bool onAxes(const HeatmapAxes& axes, const ComboKey& key);

// Grid order of combinations: strategy, interval, threshold, each in the
// sweep's order with unknown values after the known ones.
bool comboGridLess(const ComboKey& a, const ComboKey& b);

// Up to `limit` symbols with result lines, by their realized ROI summed over
// all combinations; ties by name.
std::vector<std::pair<std::string, SymbolTally>> rankSymbols(const Report& r, bool bestFirst,
                                                             size_t limit);

// Combinations (heatmap cells) that have result lines but no trade.
int64_t combosWithoutTrades(const Report& r);

}  // namespace corvane
