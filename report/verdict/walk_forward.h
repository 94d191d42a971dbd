// Walk-forward across runs: what one run's pick, its top rows and all its
// rows that can be judged earned on the next run's trades entered at or
// after the earlier run's instant, on candles the earlier run could not
// have seen. Plain inputs: the ROI given is already net of costs where a
// fee is set.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "exact_mean.h"
#include "held_out.h"

namespace corvane {

// Trades, their mean and how many symbols ended positive, of a group of
// rows on the later run's new trades.
struct WalkFigures {
  int64_t Trades = 0;
  double Sum = 0;   // the trades' ROI, summed in their order
  double Mean = std::numeric_limits<double>::quiet_NaN();  // none without a trade
  int64_t SymbolsTraded = 0;
  int64_t SymbolsProfitable = 0;  // the sum of its trades above 0
  ExactMean Exact;  // the mean exactly, for comparisons (exact_mean.h)
};

// The pick's new trades on one symbol: their ROI summed exactly, and count.
struct WalkUnit {
  std::string Symbol;
  double ROI = 0;
  int64_t Trades = 0;
  int64_t Hundredths = 0;  // before costs, exactly (exact_mean.h)
};

struct WalkPair {
  std::string PickedRun, NextRun;  // the runs' labels
  std::string NextSource;          // the later run's directory or files
  ComboKey Pick;                   // the earlier run's first row (its first threshold)
  std::string PickName;            // as the page names it
  double PickInSampleMean = std::numeric_limits<double>::quiet_NaN();  // in the earlier run
  WalkFigures PickFigures, Top5, Pool;
  std::vector<WalkUnit> PickUnits;  // per symbol with a new trade, in byte order of the ids
  ExactSum PickExactSum;            // the pick's new trades' ROI, summed exactly
  std::string Note;                // why the pair has no figures, when it has none
};

inline constexpr size_t kWalkTopRows = 5;

// The pair of an earlier run whose rows that can be judged are `rows` (page
// order, each by its first threshold) and whose instant is `cutMs`, and the
// later run's trades: the pick is rows[0], the top rows the first
// kWalkTopRows, the pool all of them; only trades with EntryTime ≥ cutMs
// count. `rows` must not be empty.
WalkPair walkForwardPair(const std::vector<ComboKey>& rows, int64_t cutMs, const RunTrades& next);

// Over all pairs: the picks' and the pools' pooled mean per trade, and in
// how many pairs (of those where both had new trades) the pick's mean was
// above the pool's (compared exactly: an equal mean is not above).
struct WalkOverall {
  int64_t Pairs = 0;          // pairs where both had new trades
  int64_t PickBeatPool = 0;
  int64_t PickTrades = 0, PoolTrades = 0;
  double PickMean = std::numeric_limits<double>::quiet_NaN();  // none without a trade
  double PoolMean = std::numeric_limits<double>::quiet_NaN();
};
WalkOverall walkForwardOverall(const std::vector<WalkPair>& pairs);

// What the walk-forward keeps of each run: its label (the earliest run_at),
// its rows that can be judged (page order, by their first thresholds, with
// the pick's name) and its trades.
struct WalkRun {
  std::string Label;
  std::string Source;
  bool HasTradesFile = false;
  std::vector<ComboKey> Rows;
  std::string PickName;
  double PickMean = std::numeric_limits<double>::quiet_NaN();  // its mean per trade
  RunTrades Trades;
};

// The runs' order of the history (runOrderLess): by the instant of their
// label, then the source.
void sortWalkRuns(std::vector<WalkRun>& runs);

// The first instant in whole milliseconds at or after a run stamp; false
// when the label is not a run stamp.
bool stampCutMs(const std::string& label, int64_t* out);

struct WalkForward {
  std::vector<WalkPair> Pairs;  // oldest first
  WalkOverall Overall;
  std::vector<std::string> WithoutTradesFile;  // the runs skipped, by label
};
// The pairs of consecutive runs with a trades file among `runs` (sorted
// oldest first).
WalkForward walkForward(const std::vector<WalkRun>& runs);

}  // namespace corvane
