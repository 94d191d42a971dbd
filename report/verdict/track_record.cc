// The track record of following the page. See track_record.h.

#include "track_record.h"

#include <cmath>

#include "exact_sum.h"

namespace corvane {

TrackRecord trackRecordOf(const WalkForward& w, const std::vector<double>& market, uint64_t seed,
                          int rounds) {
  TrackRecord t;
  t.WithoutTradesFile = w.WithoutTradesFile;
  TrackPooled& pooled = t.Pooled;
  ExactSum all;
  ExactSum inSample;
  double poolSum = 0;
  double cumulativePick = 0, cumulativePool = 0;
  std::vector<SymbolSample> units;
  std::vector<double> moves;
  for (size_t i = 0; i < w.Pairs.size(); ++i) {
    const WalkPair& p = w.Pairs[i];
    TrackPair out;
    out.PickedRun = p.PickedRun;
    out.NextRun = p.NextRun;
    out.Pick = p.PickName;
    out.Note = p.Note;
    out.InSampleMean = p.PickInSampleMean;
    out.Trades = p.PickFigures.Trades;
    if (out.Trades > 0) {
      out.Mean = sumValue(p.PickExactSum) / static_cast<double>(out.Trades);
      cumulativePick += out.Mean;
      ++pooled.Runs;
      pooled.Trades += out.Trades;
      for (const double part : p.PickExactSum.partials) addTerm(all, part);
      if (!std::isnan(p.PickInSampleMean)) addTerm(inSample, p.PickInSampleMean);
      std::vector<SymbolSample> own;
      for (const WalkUnit& u : p.PickUnits) own.push_back(SymbolSample{u.ROI, u.Trades});
      const Interval90 ci = bootstrapMeanTradeROI(own, seed, rounds);
      out.Low = ci.Low;
      out.High = ci.High;
      units.insert(units.end(), own.begin(), own.end());
    }
    out.PoolTrades = p.Pool.Trades;
    out.PoolMean = p.Pool.Mean;
    if (out.PoolTrades > 0) {
      cumulativePool += out.PoolMean;
      pooled.PoolTrades += out.PoolTrades;
      poolSum += p.Pool.Sum;
    }
    if (i < market.size()) {
      out.Market = market[i];
      if (!std::isnan(out.Market)) moves.push_back(out.Market);
    }
    out.CumulativePick = cumulativePick;
    out.CumulativePool = cumulativePool;
    t.Pairs.push_back(std::move(out));
  }
  pooled.Units = static_cast<int64_t>(units.size());
  if (pooled.Trades > 0) {
    pooled.Mean = sumValue(all) / static_cast<double>(pooled.Trades);
    const Interval90 ci = bootstrapMeanTradeROI(units, seed, rounds);
    pooled.Low = ci.Low;
    pooled.High = ci.High;
    int64_t withInSample = 0;
    for (const TrackPair& p : t.Pairs) withInSample += p.Trades > 0 && !std::isnan(p.InSampleMean);
    if (withInSample > 0) pooled.InSampleMean = sumValue(inSample) / static_cast<double>(withInSample);
  }
  if (pooled.PoolTrades > 0) pooled.PoolMean = poolSum / static_cast<double>(pooled.PoolTrades);
  if (!moves.empty()) pooled.Market = medianOf(std::move(moves));
  return t;
}

}  // namespace corvane
