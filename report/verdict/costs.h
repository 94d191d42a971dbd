// What trading costs take from the realized ROI of the sweep's trades. The
// sweep trades at a fixed leverage of 5 and reports ROI in % of margin, so a
// fee of P % of notional on each side of a round trip costs 2 × P × 5 ROI
// points per trade.
#pragma once

namespace corvane {

inline constexpr double kSweepLeverage = 5;

// ROI points a round trip costs at the sweep's fixed leverage of 5, for a
// fee of feePctPerSide percent of notional on each side: 2 × P × 5.
inline double roiCostPerTrade(double feePctPerSide) {
  return 2 * feePctPerSide * kSweepLeverage;
}

}  // namespace corvane
