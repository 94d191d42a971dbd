// The track record of following the page. See track_record.h.

#include "track_record.h"

#include <algorithm>
#include <cmath>

#include "exact_sum.h"

namespace corvane {

// Each round draws n unit indexes (repeats allowed) from a generator restarted at seed, so calls
// with the same seed draw the same index sequence. It keeps the round's ROI sum over its trade sum
// both as a double and as an exact hundredths mean. Empty units or no rounds leave out unset.
ExactInterval bootstrapUnits(const std::vector<WalkUnit>& units, uint64_t seed, int rounds) {
  ExactInterval out;
  if (units.empty() || rounds <= 0) return out;
  struct Round {
    double Mean;
    ExactMean Exact;
  };
  std::vector<Round> means(static_cast<size_t>(rounds));
  SplitMix64 g{seed};
  const uint64_t n = units.size();
  for (Round& r : means) {
    double roi = 0;
    int64_t trades = 0;
    r.Exact = ExactMean{};
    for (uint64_t i = 0; i < n; ++i) {
      const WalkUnit& u = units[drawBelow(g, n)];
      roi += u.ROI;
      trades += u.Trades;
      addToMean(r.Exact, u.Hundredths, u.Trades);
    }
    r.Mean = roi / static_cast<double>(trades);
  }
  // Rounds are ordered by exact means, so means equal as decimals tie though their float sums
  // differ; ties keep draw order.
  std::stable_sort(means.begin(), means.end(), [](const Round& a, const Round& b) {
    return compareNetMeans(a.Exact, b.Exact) < 0;
  });
  // One twentieth is cut from each end. With 20 rounds, tail is 1, so Low is the 2nd round and
  // High the 19th; below 20 rounds, the bounds are the extremes.
  const size_t tail = static_cast<size_t>(rounds) / 20;
  out.Low = means[tail].Mean;
  out.LowExact = means[tail].Exact;
  out.High = means[means.size() - 1 - tail].Mean;
  out.HighExact = means[means.size() - 1 - tail].Exact;
  return out;
}

TrackRecord trackRecordOf(const WalkForward& w, int64_t costUnits,
                          const std::vector<double>& market, uint64_t seed, int rounds) {
  TrackRecord t;
  t.Pooled.CostUnits = costUnits;
  t.WithoutTradesFile = w.WithoutTradesFile;
  TrackPooled& pooled = t.Pooled;
  ExactSum all;
  ExactSum inSample;
  double poolSum = 0;
  double cumulativePick = 0, cumulativePool = 0;
  std::vector<WalkUnit> units;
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
    // Only pairs whose pick traded after the cut feed the pooled runs, trades, in-sample sum and
    // units.
    if (out.Trades > 0) {
      out.Mean = sumValue(p.PickExactSum) / static_cast<double>(out.Trades);
      // Adds each pair's mean, not its trades: means 0.5 then 0 give 0.5.
      cumulativePick += out.Mean;
      ++pooled.Runs;
      pooled.Trades += out.Trades;
      for (const double part : p.PickExactSum.partials) addTerm(all, part);
      if (!std::isnan(p.PickInSampleMean)) addTerm(inSample, p.PickInSampleMean);
      const ExactInterval ci = bootstrapUnits(p.PickUnits, seed, rounds);
      out.Low = ci.Low;
      out.High = ci.High;
      units.insert(units.end(), p.PickUnits.begin(), p.PickUnits.end());
    }
    out.PoolTrades = p.Pool.Trades;
    out.PoolMean = p.Pool.Mean;
    if (out.PoolTrades > 0) {
      cumulativePool += out.PoolMean;
      pooled.PoolTrades += out.PoolTrades;
      // The pooled pool mean is total sum over total trades: 5 over 3 and 10 over 4 give 15 ÷ 7.
      poolSum += p.Pool.Sum;
      addMean(pooled.PoolExact, p.Pool.Exact);
    }
    // A NaN move still shows on its pair but stays out of the median.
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
    const ExactInterval ci = bootstrapUnits(units, seed, rounds);
    pooled.Low = ci.Low;
    pooled.High = ci.High;
    pooled.LowExact = ci.LowExact;
    pooled.HighExact = ci.HighExact;
    int64_t withInSample = 0;
    // Counts the pairs that fed inSample, by the same test used above.
    for (const TrackPair& p : t.Pairs) withInSample += p.Trades > 0 && !std::isnan(p.InSampleMean);
    if (withInSample > 0) pooled.InSampleMean = sumValue(inSample) / static_cast<double>(withInSample);
  }
  if (pooled.PoolTrades > 0) pooled.PoolMean = poolSum / static_cast<double>(pooled.PoolTrades);
  if (!moves.empty()) pooled.Market = medianOf(std::move(moves));
  return t;
}

}  // namespace corvane
