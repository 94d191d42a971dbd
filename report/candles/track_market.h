// The market over the windows of the track record: for a run's archives,
// the median over its series of one interval of a long position held from
// the close of the first candle that opened at or after an instant (the
// earlier run's stamp) to the last close, in ROI points at the sweep's
// leverage (market_move.h). It says what merely holding made while the
// page's pick was followed.
#pragma once

#include <cstdint>
#include <string>

#include "chart_archive.h"

namespace corvane {

// NaN when no series of that interval has two such candles.
double medianMoveAfter(const ChartArchives& a, const std::string& interval, int64_t fromMs);

}  // namespace corvane
