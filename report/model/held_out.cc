// Gathering what the out-of-sample figures need from the trades. See
// held_out.h.

#include "held_out.h"

#include "tally.h"

namespace corvane {

namespace {

// Names as the tally keeps them (cut past kMaxNameBytes), so that hostile
// names cost no more here than there.
std::string seriesKey(std::string_view instId, std::string_view interval) {
  std::string key = keptName(instId);
  key += '\0';
  key += keptName(interval);
  return key;
}

}  // namespace

int windowBlock(int64_t exitIndex, int64_t candles, int blocks) {
  if (candles <= 0 || exitIndex < 0 || exitIndex >= candles || blocks <= 0) return -1;
  // exitIndex < candles ≤ 2⁶³ − 1: the product is taken in 128 bits.
  const __int128 product = static_cast<__int128>(exitIndex) * blocks;
  return static_cast<int>(product / candles);
}

void placeTrade(TradeBlocks& b, int64_t exitIndex, int64_t candles, double roi) {
  const int block = windowBlock(exitIndex, candles);
  if (block < 0) {
    b.Unplaced++;
    return;
  }
  addTerm(b.ROI[static_cast<size_t>(block)], roi);
  b.Count[static_cast<size_t>(block)]++;
}

void noteSeriesCandles(SeriesCandles& s, std::string_view instId, std::string_view interval,
                       int64_t candles) {
  std::string key = seriesKey(instId, interval);
  if (key == s.LastKey) return;
  if (s.Candles.size() < kMaxKeptSeriesWindows) s.Candles.emplace(key, candles);
  s.LastKey = std::move(key);
}

int64_t seriesCandles(const SeriesCandles& s, std::string_view instId, std::string_view interval) {
  auto it = s.Candles.find(seriesKey(instId, interval));
  return it == s.Candles.end() ? 0 : it->second;
}

void addWalkTrade(RunTrades& run, const ComboKey& combo, std::string_view instId,
                  int64_t entryTime, double roi) {
  auto c = run.ComboIndex.find(combo);
  if (c == run.ComboIndex.end()) {
    c = run.ComboIndex.emplace(combo, static_cast<uint32_t>(run.Combos.size())).first;
    run.Combos.push_back(combo);
  }
  auto s = run.SymbolIndex.find(std::string(instId));
  if (s == run.SymbolIndex.end()) {
    s = run.SymbolIndex.emplace(std::string(instId), static_cast<uint32_t>(run.SymbolIndex.size()))
            .first;
  }
  run.Trades.push_back(WalkTrade{c->second, s->second, entryTime, roi});
}

}  // namespace corvane
