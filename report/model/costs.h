// What trading costs take from the realized ROI of the sweep's trades, and
// the one place where they are taken: the model (tally.cc) nets every trade
// and every result line as it is read, so every later layer reads net
// figures when a fee is set. The sweep trades at a fixed leverage of 5 and
// reports ROI in % of margin, so a fee of P % of notional on each side of a
// round trip costs 2 × P × 5 ROI points per trade.
#pragma once

namespace corvane {

inline constexpr double kSweepLeverage = 5;

// The fees corvane-report accepts, in % of notional per side: beyond 5 %
// a round trip would cost 50 ROI points, no fee a venue charges.
inline constexpr double kMaxFeePctPerSide = 5;

// ROI points a round trip costs at the sweep's fixed leverage of 5, for a
// fee of feePctPerSide percent of notional on each side: 2 × P × 5.
inline double roiCostPerTrade(double feePctPerSide) {
  return 2 * feePctPerSide * kSweepLeverage;
}

// The costs of a model: net when Set, gross (nothing taken) otherwise.
struct Costs {
  bool Set = false;
  double FeePctPerSide = 0;
  double PerTrade = 0;  // ROI points per round trip: roiCostPerTrade(FeePctPerSide)
};
inline Costs feeCosts(double feePctPerSide) {
  return Costs{true, feePctPerSide, roiCostPerTrade(feePctPerSide)};
}

}  // namespace corvane
