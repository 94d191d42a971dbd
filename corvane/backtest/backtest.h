// The backtester: simulates one strategy at one confidence threshold over one
// candle series and returns the run's metrics and its closed trades. Also the
// interval profiles of the refined long, and the rounding helpers that the
// backtester shares with the sweep (rounding.h). The pieces of a run, one per
// rule, are in backtest_internal.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "market.h"
#include "records.h"
#include "rounding.h"

namespace corvane {

struct SimResult {
  Metrics metrics;
  std::vector<Trade> trades;
};

// Runs strategy `strategy` at threshold `th` over `c`. Never fails; fewer
// than 80 candles, or a refined long that the interval profile declines, give
// the zero result (all metrics 0, no trades).
SimResult simulate(std::span<const Candle> c, std::string_view strategy, double th);

// The closing prices and indicator series that a run reads. They depend on
// the candles alone, so the 24 runs on one series can share one computation:
// simulate(c, s, th) is exactly simulateWith(c, computeInputs(c), s, th).
struct SeriesInputs {
  std::vector<double> closes;  // Close of every candle
  std::vector<double> rsis;    // rsi(closes, 14)
  std::vector<double> sig;     // signal line of macd(closes, 12, 26, 9)
  std::vector<double> hist;    // histogram of the same call
  std::vector<double> ema20;   // ema(closes, 20)
  std::vector<double> ema50;   // ema(closes, 50)
};
SeriesInputs computeInputs(std::span<const Candle> c);

// As simulate, with the indicator inputs computed beforehand from the same
// candles. Inputs whose lengths do not match the candles give the zero result.
SimResult simulateWith(std::span<const Candle> c, const SeriesInputs& in,
                       std::string_view strategy, double th);

// Interval profiles.
std::string detectInterval(std::span<const Candle> c);
struct ThresholdTarget {
  double target = 0;
  bool ok = false;
};
ThresholdTarget refinedThreshold(std::string_view intervalLabel);
bool allowStrategy1Refined(std::string_view intervalLabel, double th);
double refinedStop(std::string_view intervalLabel);
struct BreakEven {
  double arm = 0;
  double floor = 0;
};
BreakEven refinedBreakEven(std::string_view intervalLabel);
int64_t deriveMaxHoldBars(std::span<const Candle> c, std::string_view intervalLabel);

}  // namespace corvane
