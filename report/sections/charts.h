// The inline SVG charts of the report page: heatmaps of the combinations,
// the histogram of trade ROI and the bar chart of exit reasons. Each
// function returns finished HTML (SVG elements, with every text from the
// input files escaped).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "combo_figures.h"
#include "ranking.h"
#include "tally.h"

namespace corvane {

// A number for an SVG attribute: one decimal at most ("12.5", "3", "-0.4").
std::string svgNumber(double v);

enum class HeatMetric { ROI, WinRate };

// One small-multiple panel per strategy (intervals as rows, thresholds as
// columns, each interval labelled with its tested window from `windows`)
// followed by the colour legend. The cells of the `linked` combinations
// link to their sections.
std::string heatmapPanels(const Report& r, const HeatmapAxes& axes, HeatMetric metric,
                          const std::vector<IntervalWindow>& windows = {},
                          const std::vector<const ComboFigures*>& linked = {});

// A tested window in a few characters, for a label: "90m", "5h", "12.5d".
std::string shortWindowText(int64_t minutes);

// Equal-width bins over values; the bin edges are multiples of Width, so 0
// is always an edge. Bin i covers [Start + i*Width, Start + (i+1)*Width).
struct Histogram {
  double Start = 0;
  double Width = 1;
  std::vector<int64_t> Counts;
};
// About `targetBins` bins of a round width (1, 2, 2.5 or 5 times a power of
// ten); width 1 when the values are equal or so close that no round width
// fits (a span below the smallest normal double); empty Counts for no
// values. Never more than 4 * targetBins bins: values beyond go to the end
// bins.
Histogram binValues(const std::vector<double>& values, int targetBins);

std::string roiHistogramSVG(const Histogram& h);

// The decimals that a bin width of 1, 2, 2.5 or 5 times a power of ten needs
// (0.05 -> 2, 0.025 -> 3, 5 -> 0), and the label of a bin edge with them.
int binDecimals(double width);
std::string binEdgeLabel(double edge, int decimals);

// Horizontal bars, one per exit reason: the known reasons in the order a
// position can close, then up to a few other reasons by count, then one bar
// for all the rest (with `others`, the trades of reasons not kept).
std::string exitReasonsSVG(const std::map<std::string, ExitReasonTally>& reasons,
                           const ExitReasonTally& others, int64_t total);

}  // namespace corvane
