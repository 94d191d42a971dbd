// The pieces of one backtest run, one per rule: the classification of the
// strategy name, the risk profile, the open position and its management, the
// entry rule and the bookkeeping of closed trades. simulateWith (backtest.h)
// puts them together; they are declared here, apart from the public
// interface, so that the tests can exercise each rule on its own. Nothing
// else in the program uses them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backtest.h"
#include "market.h"
#include "records.h"

namespace corvane {

// Classification of a strategy name by its exact bytes.
struct StrategyClass {
  bool isShort = false;        // "strategy2_baseline", "strategy2", "strategy_2"
  bool isRefinedLong = false;  // "strategy1_refined"
};
StrategyClass classifyStrategy(std::string_view strategy);

// The risk profile of a run, fixed before the first bar. The leverage (5)
// and the take-profit ladder are constants of position management.
struct RunParams {
  double stop = 10;           // ROI percent that stops a position out
  int64_t maxHoldBars = 0;    // refined long only; 0 means no limit
  double breakEvenArm = 0;    // refined long only
  double breakEvenFloor = 0;  // refined long only
  bool isRefinedLong = false;
};

// The open position of a run.
struct pos {
  std::string side;  // "LONG" or "SHORT"; anything but "LONG" is short
  int64_t entryTime = 0;
  int64_t entryIdx = 0;
  double entry = 0;  // Close of the entry bar
  double conf = 0;
  double entryRSI = 0;
  double entryHist = 0;
  double entrySlope = 0;
  double remain = 1;    // fraction still open
  double realized = 0;  // ROI booked by take-profit levels so far
  double peak = 0;      // best ROI seen, never below 0
  double mae = 0;       // worst ROI seen, never above 0
  int64_t nextTP = 0;   // take-profit levels taken, 0 to 3
};

// What a closed position hands to the run's bookkeeping.
struct ClosedTrade {
  double tradeROI = 0;  // round2(realized)
  Trade trade;
  double realized = 0;  // before rounding
};

// ROI in percent of margin at leverage 5 of price `price` for a position
// entered at `entry`.
double positionROI(bool isLong, double price, double entry);

// Takes every take-profit level (+10, +15, +20 ROI) that `peakROI` reaches,
// crediting each fraction of the position at its level's ROI.
void takeProfits(pos& p, double peakROI);

// Manages the open position on bar `i` (never the entry bar). Returns true
// and fills *closed when the position closes on this bar; otherwise leaves it
// open, updated.
bool managePosition(pos& p, const Candle& bar, int64_t i, int64_t lastIdx,
                    const RunParams& params, ClosedTrade* closed);

// Returns a if x < a, b if x > b, otherwise x (a NaN x comes back unchanged).
double clamp(double x, double a, double b);

// Entry confidence of a bar, between 0 and 1, for the long or the short side.
double entryConfidence(bool isShort, double rsi, double hist, double histPrev, double close);

// The indicator values of one bar that an entry rule reads.
struct EntryBar {
  double rsi = 0;
  double histPrev = 0;
  double hist = 0;
  double ema20 = 0;
  double ema50 = 0;
  double conf = 0;
};
bool entrySignal(const StrategyClass& s, const EntryBar& b, double th);

// The closed trades of a run and its equity curve.
struct Ledger {
  std::vector<double> rois;  // tradeROI of each closed trade, in closing order
  std::vector<Trade> trades;
  double equity = 0;  // sum of the unrounded realized ROIs
  double peak = 0;    // highest equity, never below 0
  double dd = 0;      // largest drawdown from a peak above 0
};
void recordClosedTrade(Ledger& ledger, ClosedTrade closed);
Metrics computeMetrics(const Ledger& ledger);

}  // namespace corvane
