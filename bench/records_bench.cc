// Benchmarks of encoding one result line and one trade line, the work done
// for every record the sweep writes.

#include <benchmark/benchmark.h>

#include "records.h"

namespace corvane {
namespace {

// A result line with every field set, so each iteration encodes the same bytes.
Row benchRow() {
  Row r;
  r.RunAt = "2024-05-01T12:00:00+08:00";
  r.Host = "worker-07.internal";
  r.Provider = "okx_public";
  r.InstID = "BTC-USDT-SWAP";
  r.Interval = "15m";
  r.Strategy = "strategy1_baseline";
  r.Threshold = 0.15;
  r.Candles = 300;
  // Metrics is brace-initialized, so these six values fill its members in declaration order.
  r.Metrics = Metrics{17, 10, 7, 58.82, 23.41, 7.35};
  return r;
}

// A trade line with every field set, mixing strings, integers and doubles with several decimals.
Trade benchTrade() {
  Trade t;
  t.RunAt = "2024-05-01T12:00:00+08:00";
  t.Host = "worker-07.internal";
  t.Provider = "okx_public";
  t.InstID = "BTC-USDT-SWAP";
  t.Interval = "15m";
  t.Strategy = "strategy2_baseline";
  t.Threshold = 0.15;
  t.Side = "short";
  t.EntryTime = 1714536000000;
  t.ExitTime = 1714547700000;
  t.EntryIndex = 112;
  t.ExitIndex = 125;
  t.HoldBars = 13;
  t.EntryPrice = 63412.7;
  t.ExitPrice = 62987.15;
  t.EntryRSI = 71.234567;
  t.EntryHist = -12.875432;
  t.EntrySlope = 0.004821;
  t.Confidence = 0.4125;
  t.MFE = 4.21;
  t.MAE = -1.07;
  t.RealizedROI = 3.36;
  t.TPHits = 1;
  t.ExitReason = "take_profit";
  return t;
}

void BM_EncodeRow(benchmark::State& state) {
  const Row row = benchRow();
  for (auto _ : state) {
    // The output string is new on each iteration, so its growth is part of what is timed.
    std::string out;
    // Both the encoder's return value and the output buffer are kept observable, so neither the
    // call nor its writes can be dropped.
    benchmark::DoNotOptimize(encodeRow(row, &out));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeRow);

void BM_EncodeTrade(benchmark::State& state) {
  const Trade trade = benchTrade();
  for (auto _ : state) {
    std::string out;
    // As for rows: the return value and the written bytes both stay observable.
    benchmark::DoNotOptimize(encodeTrade(trade, &out));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeTrade);

}  // namespace
}  // namespace corvane
