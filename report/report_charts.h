// The inline SVG charts of the report page: heatmaps of the combinations,
// the histogram of trade ROI and the bar chart of exit reasons. Each
// function returns finished HTML (SVG elements, with every text from the
// input files escaped).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "report_data.h"

namespace corvane {

enum class HeatMetric { ROI, WinRate };

// One small-multiple panel per strategy (intervals as rows, thresholds as
// columns) followed by the colour legend.
std::string heatmapPanels(const Report& r, const HeatmapAxes& axes, HeatMetric metric);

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

// Horizontal bars, one per exit reason: the known reasons in the order a
// position can close, then any other reason by count.
std::string exitReasonsSVG(const std::map<std::string, ExitReasonTally>& reasons, int64_t total);

}  // namespace corvane
