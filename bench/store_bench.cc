// Benchmarks of the candle store: reading a year of hourly candles (8,760)
// of one series, as a daily deep sweep does for every series it holds, and
// the same read with the rows parsed into candles.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "candle_fields.h"
#include "candle_store.h"

namespace corvane {
namespace {

constexpr int64_t kRows = 8760;
constexpr int64_t kHour = 3600000;
constexpr int64_t kStart = 1700000000000 - 1700000000000 % kHour;

// A store in a fresh temporary directory holding one series of kRows
// hourly candles with texts shaped like the exchange's.
struct Filled {
  std::filesystem::path dir;
  std::unique_ptr<CandleStore> store;
  Filled() {
    char tmpl[] = "/tmp/corvane_store_bench_XXXXXX";
    dir = mkdtemp(tmpl);
    store = std::move(openCandleStore(dir.string(), [](const std::string&) {}).store);
    RowsToStore rows;
    for (int64_t i = 0; i < kRows; ++i) {
      const int64_t cents = 3700000 + (i * 7919) % 20000;
      const std::string price = std::to_string(cents / 100) + "." + std::to_string(cents % 100);
      const std::string fields[6] = {std::to_string(kStart + i * kHour), price, price + "1",
                                     price + "2", price + "3", std::to_string(100 + i) + ".25"};
      for (const auto& f : fields) addField(&rows.rows, f);
      endRow(&rows.rows);
      rows.openTimes.push_back(kStart + i * kHour);
    }
    writeStored(store.get(), "BTC-USDT-SWAP", "1H", rows, false, false);
  }
  ~Filled() {
    closeCandleStore(store.get());
    std::filesystem::remove_all(dir);
  }
};

void BM_StoreRead8760(benchmark::State& state) {
  Filled f;
  for (auto _ : state) {
    StoredRows r = readStored(f.store.get(), "BTC-USDT-SWAP", "1H", INT64_MIN, INT64_MAX, kRows);
    benchmark::DoNotOptimize(r.rows.fields.data());
    if (r.openTimes.size() != static_cast<size_t>(kRows)) state.SkipWithError("short read");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_StoreRead8760);

void BM_StoreReadAndParse8760(benchmark::State& state) {
  Filled f;
  std::vector<Candle> candles;
  for (auto _ : state) {
    StoredRows r = readStored(f.store.get(), "BTC-USDT-SWAP", "1H", INT64_MIN, INT64_MAX, kRows);
    candles.clear();
    std::string_view fields[6];
    for (size_t i = 0; i < rowCount(r.rows); ++i) {
      firstFields(r.rows, i, fields, 6);
      candles.push_back(parseCandleFields(fields).candle);
    }
    benchmark::DoNotOptimize(candles.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_StoreReadAndParse8760);

}  // namespace
}  // namespace corvane
