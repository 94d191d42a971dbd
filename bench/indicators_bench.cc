// Benchmarks of the four indicator series on 300 closes, the length of one
// downloaded candle series.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "indicators.h"

namespace corvane {
namespace {

std::vector<double> closes300() {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> ret(0, 0.008);
  std::vector<double> v;
  double price = 27000;
  for (int i = 0; i < 300; ++i) {
    price *= 1 + ret(rng);
    v.push_back(price);
  }
  return v;
}

void setItems(benchmark::State& state) { state.SetItemsProcessed(state.iterations() * 300); }

void BM_RSI14(benchmark::State& state) {
  const std::vector<double> v = closes300();
  for (auto _ : state) benchmark::DoNotOptimize(rsi(v, 14));
  setItems(state);
}
BENCHMARK(BM_RSI14);

void BM_EMA20(benchmark::State& state) {
  const std::vector<double> v = closes300();
  for (auto _ : state) benchmark::DoNotOptimize(ema(v, 20));
  setItems(state);
}
BENCHMARK(BM_EMA20);

// The signal line's case: an EMA over a series that starts with gaps.
void BM_EMASkipNaN9(benchmark::State& state) {
  std::vector<double> v = closes300();
  for (int i = 0; i < 25; ++i) v[i] = gapValue();
  for (auto _ : state) benchmark::DoNotOptimize(emaSkipNaN(v, 9));
  setItems(state);
}
BENCHMARK(BM_EMASkipNaN9);

void BM_MACD12_26_9(benchmark::State& state) {
  const std::vector<double> v = closes300();
  for (auto _ : state) benchmark::DoNotOptimize(macd(v, 12, 26, 9));
  setItems(state);
}
BENCHMARK(BM_MACD12_26_9);

}  // namespace
}  // namespace corvane
