// The commit of a series: its lines in grid order and its totals.

#include "series_commit.h"

#include "backtest.h"
#include "exchange.h"

namespace corvane {

namespace {

// Only the identity fields are set here; callers then fill in the strategy, threshold and metrics,
// or the error.
Row resultRow(const SweepConfig& cfg, const std::string& symbol, std::string_view interval) {
  Row r;
  r.RunAt = cfg.runAt;
  r.Host = cfg.host;
  r.Provider = kProvider;
  r.InstID = symbol;
  r.Interval = interval;
  return r;
}

// This copies Strategy and Threshold too, so it must follow their assignment on the row.
void stampTrade(Trade& t, const Row& r) {
  t.RunAt = r.RunAt;
  t.Host = r.Host;
  t.Provider = r.Provider;
  t.InstID = r.InstID;
  t.Interval = r.Interval;
  t.Strategy = r.Strategy;
  t.Threshold = r.Threshold;
}

void addToSummary(Summary& sum, const Metrics& m) {
  // Combos counts combinations run, not series.
  sum.Combos++;
  sum.Trades += m.Trades;
  sum.Wins += m.Wins;
  sum.Losses += m.Losses;
  sum.RealizedROI += m.RealizedROI;
}

// Runs the 24 combinations of one good series and writes their lines.
void sweepSeries(SweepRun& run, const std::string& symbol, std::string_view interval,
                 const std::vector<Candle>& candles) {
  // The inputs are computed once per series and shared by every strategy and threshold.
  SeriesInputs inputs = computeInputs(candles);
  for (std::string_view strategy : strategies) {
    for (double th : thresholds) {
      SimResult sim = simulateWith(candles, inputs, strategy, th);
      Row row = resultRow(*run.cfg, symbol, interval);
      row.Strategy = strategy;
      row.Threshold = th;
      row.Candles = static_cast<int64_t>(candles.size());
      row.Metrics = sim.metrics;
      writeRecord(run.out.results, row);
      if (run.out.wantTrades) {
        for (Trade& t : sim.trades) {
          stampTrade(t, row);
          writeRecord(run.out.trades, t);
        }
      }
      addToSummary(run.sum, sim.metrics);
    }
  }
}

}  // namespace

void commitSeries(SweepRun& run, const std::string& symbol, std::string_view interval,
                  const CandlesResult& got) {
  // The counter is raised first, so a failed series also counts as done. A failure writes a single
  // row carrying its error, with no trades, and adds to Failed.
  run.seriesDone++;
  if (!got.err.empty()) {
    run.sum.Failed++;
    Row row = resultRow(*run.cfg, symbol, interval);
    row.Error = got.err;
    writeRecord(run.out.results, row);
  } else {
    sweepSeries(run, symbol, interval, got.candles);
  }
  // The totals are copied to the atomics only after every line of the series is written, so
  // readers on other threads see figures that include it.
  if (run.figures != nullptr) {
    run.figures->failed = run.sum.Failed;
    run.figures->trades = run.sum.Trades;
    run.figures->seriesDone = run.seriesDone;
    // Only the last candle's open time is compared, and the stored value is only ever raised.
    if (got.err.empty() && !got.candles.empty() &&
        got.candles.back().OpenTime > run.figures->newestCandleMs.load()) {
      run.figures->newestCandleMs = got.candles.back().OpenTime;
    }
  }
  // Logging comes last, because the progress step reads the figures updated just above.
  if (run.log != nullptr) logSeriesCommitted(*run.log, symbol, interval, got.err);
}

}  // namespace corvane
