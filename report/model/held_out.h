// What the out-of-sample figures need from a run's trades, gathered while
// the trades files are read: each combination's trades summed per block of
// its series' window (the candle count from the series' result line), and
// the run's trades compactly (combination, symbol, entry time, ROI) for the
// walk-forward onto the next run. Every ROI is net of the run's cost per
// trade, as the tally takes it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "combo_key.h"
#include "exact_sum.h"
#include "fingerprints.h"

namespace corvane {

inline constexpr int kWindowBlocks = 10;

// The block of a trade that closed on candle `exitIndex` of a window of
// `candles`: floor(exitIndex × blocks ÷ candles), in whole numbers. -1 when
// it lies outside the window (an index below 0 or at or beyond `candles`,
// or no candle count).
int windowBlock(int64_t exitIndex, int64_t candles, int blocks = kWindowBlocks);

// One combination's trades per block of the window. Sums are exact, so
// the order in which shards are read does not matter.
struct TradeBlocks {
  std::array<ExactSum, kWindowBlocks> ROI;
  std::array<int64_t, kWindowBlocks> Count{};
  std::array<__int128, kWindowBlocks> Hundredths{};  // the ROI before costs (exact_mean.h)
  int64_t Unplaced = 0;  // trades without an exit index or a known window
};

// Places a trade that closed on candle `exitIndex` of a series of
// `candles` (0: unknown) in its block: its ROI net, and before costs in
// hundredths.
void placeTrade(TradeBlocks& b, int64_t exitIndex, int64_t candles, double roi,
                int64_t hundredths);

// The candle count of each series (symbol and interval) of the result
// lines, the first one seen, by the fingerprint of the series' names
// (seriesWindowKey): a few bytes per series however long its names.
struct SeriesCandles {
  FingerprintMap<int64_t> Candles;
};
// Series beyond this many keep no candle count: their trades are unplaced.
inline constexpr size_t kMaxKeptSeriesWindows = 200000;
// The key of a series: the fingerprint of its symbol, a NUL and its
// interval, as the tally's key of a symbol and interval (tally.cc).
uint64_t seriesWindowKey(std::string& buf, std::string_view instId, std::string_view interval);
void noteSeriesCandles(SeriesCandles& s, uint64_t seriesKey, int64_t candles);
// 0 when the series has no result line.
int64_t seriesCandles(const SeriesCandles& s, uint64_t seriesKey);

// One trade of a run, compactly: its combination and symbol by index into
// the run's own tables.
struct WalkTrade {
  uint32_t Combo = 0;
  uint32_t Symbol = 0;
  int64_t EntryTime = 0;  // ms since 1970
  double ROI = 0;         // realized, net of costs when a fee is set
  int64_t Hundredths = 0;  // realized before costs, exactly (exact_mean.h)
};

// The trades of one run that carry an entry time, kept for the walk-forward
// when Keep is set.
struct RunTrades {
  bool Keep = false;
  std::vector<ComboKey> Combos;
  std::map<ComboKey, uint32_t> ComboIndex;
  std::unordered_map<std::string, uint32_t> SymbolIndex;
  std::vector<WalkTrade> Trades;
};
void addWalkTrade(RunTrades& run, const ComboKey& combo, std::string_view instId,
                  int64_t entryTime, double roi, int64_t hundredths);
// The same in steps, for a reader that keeps the indexes of the
// combinations and symbols it has seen: each index is given once per
// distinct key, in the order first seen.
uint32_t walkComboIndex(RunTrades& run, const ComboKey& combo);
uint32_t walkSymbolIndex(RunTrades& run, std::string_view instId);
void addWalkTrade(RunTrades& run, uint32_t combo, uint32_t symbol, int64_t entryTime, double roi,
                  int64_t hundredths);

// What a run's Report gathers for the out-of-sample figures besides each
// combination's TradeBlocks.
struct HeldOutInputs {
  SeriesCandles Windows;
  RunTrades Trades;
};

}  // namespace corvane
