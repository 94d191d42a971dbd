// The trades that the charts mark, kept as the model reads the trades files
// (Report::OnTrade, each trade net of the model's costs): every trade of the
// series that may be charted, so that memory follows the charts, not the
// files, and the files are read once.
#pragma once

#include <map>
#include <vector>

#include "chart_select.h"
#include "chart_series.h"
#include "record_lines.h"

namespace corvane {

// The trades of each series that may be charted, one row per combination
// (strategy and threshold), in order of first sight.
struct ChartTrades {
  std::map<SeriesRef, std::vector<ChartRow>> BySeries;
};

// An empty collection for the given series.
ChartTrades chartTradesFor(const std::vector<SeriesRef>& series);

// Keeps the trade when its series is collected and it has the members a
// marker needs.
void addChartTrade(ChartTrades& c, const TradeLine& t);

// rows[i] for picks[i]: one row per combination of the pick, in its order,
// or for a pick of all combinations one per combination that traded the
// series, in grid order.
std::vector<std::vector<ChartRow>> chartRowsOf(const ChartTrades& c,
                                               const std::vector<ChartPick>& picks);

}  // namespace corvane
