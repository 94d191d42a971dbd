// Gathering what the out-of-sample figures need from the trades. See
// held_out.h.

#include "held_out.h"

namespace corvane {

// For example, exitIndex 999 of 1000 candles gives 9990 ÷ 1000 = 9, the last of 10 blocks, and
// exitIndex 0 gives block 0. Any index inside the window lands in 0 to blocks − 1.
int windowBlock(int64_t exitIndex, int64_t candles, int blocks) {
  if (candles <= 0 || exitIndex < 0 || exitIndex >= candles || blocks <= 0) return -1;
  // exitIndex < candles ≤ 2⁶³ − 1: the product is taken in 128 bits.
  const __int128 product = static_cast<__int128>(exitIndex) * blocks;
  return static_cast<int>(product / candles);
}

void placeTrade(TradeBlocks& b, int64_t exitIndex, int64_t candles, double roi,
                int64_t hundredths) {
  // With the default of kWindowBlocks blocks, any block that is not −1 indexes the arrays of
  // TradeBlocks in range. An unknown window (candles 0) or an index outside it counts as unplaced.
  const int block = windowBlock(exitIndex, candles);
  if (block < 0) {
    b.Unplaced++;
    return;
  }
  addTerm(b.ROI[static_cast<size_t>(block)], roi);
  b.Count[static_cast<size_t>(block)]++;
  b.Hundredths[static_cast<size_t>(block)] += hundredths;
}

// The NUL keeps "ab"+"c" apart from "a"+"bc" unless a name holds a NUL itself. buf is overwritten
// and holds the joined names afterwards.
uint64_t seriesWindowKey(std::string& buf, std::string_view instId, std::string_view interval) {
  buf.assign(instId);
  buf += '\0';
  buf += interval;
  return fingerprint(buf);
}

void noteSeriesCandles(SeriesCandles& s, uint64_t seriesKey, int64_t candles) {
  // The first count seen stays: insertKey keeps a key's value.
  if (s.Candles.count < kMaxKeptSeriesWindows) insertKey(s.Candles, seriesKey, candles);
}

// A series without a result line gives 0, which placeTrade turns into an unplaced trade.
int64_t seriesCandles(const SeriesCandles& s, uint64_t seriesKey) {
  const int64_t* candles = findKey(s.Candles, seriesKey);
  return candles == nullptr ? 0 : *candles;
}

// The index is the combination's position in Combos, so Combos[index] is the key again. Indexes
// follow the order in which combinations are first seen.
uint32_t walkComboIndex(RunTrades& run, const ComboKey& combo) {
  auto c = run.ComboIndex.find(combo);
  if (c == run.ComboIndex.end()) {
    c = run.ComboIndex.emplace(combo, static_cast<uint32_t>(run.Combos.size())).first;
    run.Combos.push_back(combo);
  }
  return c->second;
}

// A new symbol takes the map's size before insertion, so symbols are numbered 0, 1, 2 in the order
// first seen.
uint32_t walkSymbolIndex(RunTrades& run, std::string_view instId) {
  auto s = run.SymbolIndex.find(std::string(instId));
  if (s == run.SymbolIndex.end()) {
    s = run.SymbolIndex.emplace(std::string(instId), static_cast<uint32_t>(run.SymbolIndex.size()))
            .first;
  }
  return s->second;
}

void addWalkTrade(RunTrades& run, uint32_t combo, uint32_t symbol, int64_t entryTime, double roi,
                  int64_t hundredths) {
  run.Trades.push_back(WalkTrade{combo, symbol, entryTime, roi, hundredths});
}

// The indexes are looked up, or given, before the trade is stored.
void addWalkTrade(RunTrades& run, const ComboKey& combo, std::string_view instId,
                  int64_t entryTime, double roi, int64_t hundredths) {
  addWalkTrade(run, walkComboIndex(run, combo), walkSymbolIndex(run, instId), entryTime, roi,
               hundredths);
}

}  // namespace corvane
