// The track record of following the page: each run's pick (its best row
// that can be judged) traded on the next run's trades entered at or after
// the earlier run's stamp (the walk-forward's pairs, walk_forward.h), each
// pair beside the pick's in-sample mean and the pool of every row that can
// be judged over the same trades, and the record pooled over the history
// with a 90 % interval: the per-row bootstrap (bootstrap.h) with (pair,
// symbol) as the unit, units ordered by pair oldest first, then by symbol
// id in byte order, drawn from splitmix64 seeded with kTrackSeed.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "bootstrap.h"
#include "walk_forward.h"

namespace corvane {

inline constexpr uint64_t kTrackSeed = 0x636f7276616e6533ULL;  // "corvane3"

struct TrackPair {
  std::string PickedRun, NextRun, Pick;  // Pick "" when the pair has none
  std::string Note;                      // why the pair has no figures, when it has none
  double InSampleMean = std::numeric_limits<double>::quiet_NaN();
  int64_t Trades = 0;
  double Mean = std::numeric_limits<double>::quiet_NaN();  // exact sum ÷ trades
  // The 90 % interval of the pair alone, by the same recipe over its units.
  double Low = std::numeric_limits<double>::quiet_NaN(), High = std::numeric_limits<double>::quiet_NaN();
  int64_t PoolTrades = 0;
  double PoolMean = std::numeric_limits<double>::quiet_NaN();
  // The market's median buy-and-hold move over the pair's window (NaN
  // without the later run's archive).
  double Market = std::numeric_limits<double>::quiet_NaN();
  // Running sums, oldest pair first, of the pick's and the pool's mean per
  // trade (a pair without a trade adds nothing): the ROI of one average
  // trade per run.
  double CumulativePick = 0, CumulativePool = 0;
};

struct TrackPooled {
  int64_t Runs = 0;    // pairs in which the pick had a new trade
  int64_t Trades = 0;
  int64_t Units = 0;   // (pair, symbol) units
  double Mean = std::numeric_limits<double>::quiet_NaN();  // exact sum of all ÷ trades
  double Low = std::numeric_limits<double>::quiet_NaN();   // 90 % interval
  double High = std::numeric_limits<double>::quiet_NaN();
  double InSampleMean = std::numeric_limits<double>::quiet_NaN();  // mean of the picks' in-sample means, over those runs
  int64_t PoolTrades = 0;
  double PoolMean = std::numeric_limits<double>::quiet_NaN();  // the pairs' pool sums, oldest first, ÷ trades
  double Market = std::numeric_limits<double>::quiet_NaN();    // median of the pairs' market moves
  // The interval's ends and the pool's mean exactly, for the verdict's
  // comparisons (mean_order.h), and the cost per trade they are net of.
  ExactMean LowExact, HighExact, PoolExact;
  int64_t CostUnits = 0;
};

struct TrackRecord {
  std::vector<TrackPair> Pairs;  // oldest first
  TrackPooled Pooled;
  std::vector<std::string> WithoutTradesFile;
};

// The record from the walk-forward's pairs, net of `costUnits` per trade
// (costUnits(), 0 when gross); `market` (empty, or one per pair, NaN where
// unknown) the market's move over each pair's window.
TrackRecord trackRecordOf(const WalkForward& w, int64_t costUnits = 0,
                          const std::vector<double>& market = {}, uint64_t seed = kTrackSeed,
                          int rounds = kBootstrapResamples);

// The per-row bootstrap (bootstrap.h) over `units`, each round's mean both
// as a double (Σ ROI in draw order ÷ Σ trades) and exactly; the ends are
// the 51st and the 950th of 1,000 in exact order.
struct ExactInterval {
  double Low = std::numeric_limits<double>::quiet_NaN(), High = std::numeric_limits<double>::quiet_NaN();
  ExactMean LowExact, HighExact;
};
ExactInterval bootstrapUnits(const std::vector<WalkUnit>& units, uint64_t seed, int rounds);

}  // namespace corvane
