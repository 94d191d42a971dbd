// Adding one trade line to a run's tally. See trade_tally.h.

#include "trade_tally.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "held_out.h"
#include "schema.h"

namespace corvane {

namespace {

// The fingerprint of a combination (interval, strategy, threshold), as
// lineKeys takes it of a result line.
uint64_t comboPrint(std::string& buf, std::string_view interval, std::string_view strategy,
                    double threshold) {
  buf.assign(interval);
  buf += '\0';
  buf += strategy;
  buf += '\0';
  char bits[sizeof(double)];
  std::memcpy(bits, &threshold, sizeof bits);
  buf.append(bits, sizeof bits);
  return fingerprint(buf);
}

// The trade's combination in ComboTrades, or nullptr when kMaxKeptNames
// others came first. `comboKey` is comboPrint of the trade's combination.
// The slot is valid until the next combination is added.
SeenRecords::TradeComboSlot* tradeCombo(Report& r, const TradeLine& t, uint64_t comboKey) {
  if (SeenRecords::TradeComboSlot* known = findKey(r.Seen.TradeCombos, comboKey)) return known;
  ComboKey key{keptName(t.Strategy), keptName(t.Interval), t.Threshold};
  auto it = r.ComboTrades.find(key);
  if (it == r.ComboTrades.end()) {
    if (r.ComboTrades.size() >= kMaxKeptNames) return nullptr;
    it = r.ComboTrades.emplace(std::move(key), ComboTradeTally{}).first;
  }
  return insertKey(r.Seen.TradeCombos, comboKey, SeenRecords::TradeComboSlot{&it->second}).first;
}

void addComboTrade(Report& r, ComboTradeTally& c, const TradeLine& t, double roi,
                   int64_t hundredths) {
  c.Count++;
  if (roi > 0) c.Wins++;
  if (t.ExitReason == exitReasons::endOfWindow) c.EndOfWindow++;
  addTerm(roi > 0 ? c.Gains : c.Losses, roi);
  c.ROIs.push_back(roi);
  if (t.HasWindowFields) {
    const uint64_t series = seriesWindowKey(r.Seen.KeyBuffer, t.InstID, t.Interval);
    placeTrade(c.Blocks, t.ExitIndex, seriesCandles(r.HeldOut.Windows, series), roi,
               hundredths);
  } else {
    c.Blocks.Unplaced++;
  }
}

// The trade into the run's trades kept for the walk-forward; `combo` is its
// combination's slot, when kept.
void keepWalkTrade(Report& r, SeenRecords::TradeComboSlot* combo, const TradeLine& t, double roi,
                   int64_t hundredths) {
  RunTrades& run = r.HeldOut.Trades;
  SeenRecords& seen = r.Seen;
  uint32_t comboIndex = combo != nullptr ? combo->WalkCombo : SeenRecords::kNoWalkCombo;
  if (comboIndex == SeenRecords::kNoWalkCombo) {
    comboIndex =
        walkComboIndex(run, ComboKey{keptName(t.Strategy), keptName(t.Interval), t.Threshold});
    if (combo != nullptr) combo->WalkCombo = comboIndex;
  }
  if (run.SymbolIndex.empty() || t.InstID != seen.LastWalkSymbol) {
    seen.LastWalkSymbol = t.InstID;
    seen.LastWalkSymbolIndex = walkSymbolIndex(run, keptName(t.InstID));
  }
  addWalkTrade(run, comboIndex, seen.LastWalkSymbolIndex, t.EntryTime, roi, hundredths);
}

// The tally of the trade's exit reason: a kept one, or the other reasons'
// once kMaxKeptExitReasons are kept.
ExitReasonTally& exitReasonTally(Report& r, const std::string& reason) {
  const uint64_t key = fingerprint(reason);
  if (ExitReasonTally** known = findKey(r.Seen.ExitReasonIndex, key)) return **known;
  const std::string name = keptName(reason);
  auto it = r.ExitReasons.find(name);
  if (it == r.ExitReasons.end()) {
    if (r.ExitReasons.size() >= kMaxKeptExitReasons) return r.OtherExitReasons;
    it = r.ExitReasons.emplace(name, ExitReasonTally{}).first;
  }
  insertKey(r.Seen.ExitReasonIndex, key, &it->second);
  return it->second;
}

// The fingerprint of a trade's own figures (not its series'): trades with
// equal fingerprints are the same trade.
uint64_t tradePrint(std::string& buf, const TradeLine& t) {
  buf.assign(t.Side);
  buf += '\0';
  buf += t.ExitReason;
  buf += '\0';
  const int64_t times[2] = {t.EntryTime, t.ExitTime};
  buf.append(reinterpret_cast<const char*>(times), sizeof times);
  buf.append(reinterpret_cast<const char*>(&t.RealizedROI), sizeof t.RealizedROI);
  return fingerprint(buf);
}

// The index of a kept symbol, or -1.
int64_t symbolIndex(Report& r, const std::string& instId) {
  SeenRecords& seen = r.Seen;
  if (instId != seen.LastTradeSymbol || seen.LastTradeSymbolIndex == -2) {
    auto it = r.Symbols.find(keptName(instId));
    seen.LastTradeSymbol = instId;
    seen.LastTradeSymbolIndex = it == r.Symbols.end() ? -1 : it->second.Index;
  }
  return seen.LastTradeSymbolIndex;
}

// The trade into the figures of its result line's series, when that line
// is kept (its symbol and combination have a result line); `comboKey`
// is comboPrint of the trade's combination.
void addSeriesTrade(Report& r, const TradeLine& t, uint64_t comboKey) {
  const SeenRecords::ComboSlot* combo = findKey(r.Seen.ComboIndex, comboKey);
  if (combo == nullptr || combo->Totals == nullptr) return;
  const int64_t symbol = symbolIndex(r, t.InstID);
  if (symbol < 0) return;
  SeriesTrades& s = *insertKey(r.SeriesTradeFigures,
                               seriesTradesKey(combo->Index, static_cast<uint32_t>(symbol)),
                               SeriesTrades{})
                         .first;
  const double roi = t.RealizedROI;
  if (s.Count < UINT32_MAX) s.Count++;
  if (roi > 0 && s.Wins < UINT32_MAX) s.Wins++;
  if (t.ExitReason == exitReasons::endOfWindow && s.EndOfWindow < UINT32_MAX) s.EndOfWindow++;
  s.Sum += roi;
  s.Peak = std::max(s.Peak, s.Sum);
  s.Drawdown = std::max(s.Drawdown, s.Peak - s.Sum);
  s.Print += tradePrint(r.Seen.KeyBuffer, t);
}

}  // namespace

void addTrade(Report& r, TradeLine& t) {
  const int64_t hundredths = roiHundredths(t.RealizedROI);  // before costs
  t.RealizedROI -= r.Cost.PerTrade;
  const double roi = t.RealizedROI;
  r.TradeLines++;
  if (roi > 0) {
    r.TradeWins++;
  } else {
    r.TradeLosses++;
  }
  addTerm(r.TradeROI, roi);
  r.TradeROIs.push_back(roi);
  const uint64_t comboKey = comboPrint(r.Seen.KeyBuffer, t.Interval, t.Strategy, t.Threshold);
  SeenRecords::TradeComboSlot* combo = tradeCombo(r, t, comboKey);
  if (combo != nullptr) addComboTrade(r, *combo->Trades, t, roi, hundredths);
  if (r.HeldOut.Trades.Keep && t.HasWindowFields) keepWalkTrade(r, combo, t, roi, hundredths);
  addSeriesTrade(r, t, comboKey);
  ExitReasonTally& reason = exitReasonTally(r, t.ExitReason);
  reason.Count++;
  addTerm(reason.ROI, roi);
}

}  // namespace corvane
