// The trades that the charts mark, read from the trades files: only those
// of the series drawn, and of the combinations each chart marks, so that
// memory follows the charts, not the files.
#pragma once

#include <string>
#include <vector>

#include "chart_select.h"
#include "chart_series.h"

namespace corvane {

// rows[i] gets the rows of picks[i]: one per combination of the pick, in
// its order, or for a pick of all combinations one per combination that
// traded the series, in grid order. Lines that are not trade lines, or lack
// the members a marker needs, are skipped (the page counts them). Returns
// the first file that cannot be read, as "read PATH: reason".
std::string readChartTrades(const std::vector<std::string>& tradesFiles,
                            const std::vector<ChartPick>& picks,
                            std::vector<std::vector<ChartRow>>* rows);

}  // namespace corvane
