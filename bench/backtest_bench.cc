// Benchmarks of the backtester on a 300-candle hourly random walk: one run of
// each strategy, and the 24 runs (3 strategies x 8 thresholds) that the sweep
// makes on every series, with the indicator inputs recomputed per run and
// shared across the runs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "backtest.h"

namespace corvane {
namespace {

constexpr int kCandles = 300;
constexpr int64_t kHour = 3600000;
// A seed whose series has a few entries of every strategy (26 closed trades
// over the 24 runs); signals are rare in a plain random walk.
constexpr uint64_t kSeed = 5;

const char* const kStrategies[] = {"strategy1_baseline", "strategy1_refined",
                                   "strategy2_baseline"};
const double kThresholds[] = {0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.4, 0.5};

// An hourly series with about 0.8% volatility per bar, wicks on both sides
// and a fixed seed.
std::vector<Candle> randomWalk(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> ret(0, 0.008);
  std::uniform_real_distribution<double> wick(0, 0.004);
  std::vector<Candle> c;
  double price = 27000;
  for (int i = 0; i < kCandles; ++i) {
    Candle k;
    k.OpenTime = 1700000000000 + i * kHour;
    k.Open = price;
    price = price * (1 + ret(rng));
    k.Close = price;
    k.High = std::max(k.Open, k.Close) * (1 + wick(rng));
    k.Low = std::min(k.Open, k.Close) * (1 - wick(rng));
    k.Volume = 100;
    c.push_back(k);
  }
  return c;
}

void setCounters(benchmark::State& state, int runs, int64_t trades) {
  state.SetItemsProcessed(state.iterations() * runs * kCandles);  // bars walked
  state.counters["runs"] = runs;
  state.counters["trades_per_iter"] = static_cast<double>(trades);
}

void BM_Simulate(benchmark::State& state) {
  const std::vector<Candle> c = randomWalk(kSeed);
  const char* strategy = kStrategies[state.range(0)];
  const double th = 0.1;  // the refined long runs on "1h" at 0.1
  int64_t trades = 0;
  for (auto _ : state) {
    SimResult r = simulate(c, strategy, th);
    trades = r.metrics.Trades;
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(strategy);
  setCounters(state, 1, trades);
}
BENCHMARK(BM_Simulate)->DenseRange(0, 2);

void BM_SweepSeries(benchmark::State& state) {
  const std::vector<Candle> c = randomWalk(kSeed);
  int64_t trades = 0;
  for (auto _ : state) {
    trades = 0;
    for (const char* s : kStrategies) {
      for (double th : kThresholds) {
        SimResult r = simulate(c, s, th);
        trades += r.metrics.Trades;
        benchmark::DoNotOptimize(r);
      }
    }
  }
  setCounters(state, 24, trades);
}
BENCHMARK(BM_SweepSeries);

void BM_SweepSeriesSharedInputs(benchmark::State& state) {
  const std::vector<Candle> c = randomWalk(kSeed);
  int64_t trades = 0;
  for (auto _ : state) {
    trades = 0;
    const SeriesInputs in = computeInputs(c);
    for (const char* s : kStrategies) {
      for (double th : kThresholds) {
        SimResult r = simulateWith(c, in, s, th);
        trades += r.metrics.Trades;
        benchmark::DoNotOptimize(r);
      }
    }
  }
  setCounters(state, 24, trades);
}
BENCHMARK(BM_SweepSeriesSharedInputs);

void BM_ComputeInputs(benchmark::State& state) {
  const std::vector<Candle> c = randomWalk(kSeed);
  for (auto _ : state) {
    SeriesInputs in = computeInputs(c);
    benchmark::DoNotOptimize(in);
  }
  state.SetItemsProcessed(state.iterations() * kCandles);
}
BENCHMARK(BM_ComputeInputs);

}  // namespace
}  // namespace corvane
