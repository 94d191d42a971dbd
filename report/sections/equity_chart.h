// The equity curve of one combination as inline SVG: its cumulative
// realized ROI trade after trade, and under it the drawdown (the fall from
// the running peak), with the deepest drawdown's peak and trough marked.
#pragma once

#include <cstddef>
#include <string>

#include "combo_trades.h"

namespace corvane {

// Curves of more trades than this are drawn from the lowest and highest
// point of each of kMaxEquityPoints / 2 runs of trades, in their order.
inline constexpr size_t kMaxEquityPoints = 800;

std::string equitySVG(const EquityCurve& e);

}  // namespace corvane
