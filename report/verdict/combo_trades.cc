// The trades of the section combinations and their figures. See
// combo_trades.h.

#include "combo_trades.h"

#include <algorithm>

#include "exact_sum.h"
#include <limits>

namespace corvane {

namespace {

// Only the exact upper-case labels match; any other text, an empty one included, becomes Other.
TradeSide sideOf(const std::string& side) {
  if (side == "LONG") return TradeSide::Long;
  if (side == "SHORT") return TradeSide::Short;
  return TradeSide::Other;
}

// Each distinct name gets one index, in order of first sight. When the name is already in the map,
// emplace inserts nothing and returns the existing entry, so `names` grows only for a new name and
// stays in step with the map.
uint32_t indexOf(std::vector<std::string>& names, std::map<std::string, uint32_t>& index,
                 const std::string& name) {
  auto [it, added] = index.emplace(name, static_cast<uint32_t>(names.size()));
  if (added) names.push_back(name);
  return it->second;
}

// A linear search over the reasons seen so far. New reasons get indexes 0 to 254; once 255 are
// held, every further new reason maps to kOtherReason, which indexes no entry.
uint8_t reasonIndex(ComboTrades& c, const std::string& reason) {
  for (size_t i = 0; i < c.Reasons.size(); i++) {
    if (c.Reasons[i] == reason) return static_cast<uint8_t>(i);
  }
  if (c.Reasons.size() >= kOtherReason) return kOtherReason;
  c.Reasons.push_back(reason);
  return static_cast<uint8_t>(c.Reasons.size() - 1);
}

}  // namespace

// Each section gets an empty trade list at its position; a repeated key keeps the position it was
// first given.
ComboTrades comboTradesFor(const std::vector<ComboKey>& sections) {
  ComboTrades c;
  c.Trades.resize(sections.size());
  for (size_t i = 0; i < sections.size(); i++) c.SectionOf.emplace(sections[i], i);
  return c;
}

// Taken by value so its lists can be moved out. The symbol and reason tables move whole, so the
// indexes inside the moved records stay valid; trades of a combination not in `sections` are
// dropped.
ComboTrades sectionsOf(ComboTrades c, const std::vector<ComboKey>& sections) {
  ComboTrades out = comboTradesFor(sections);
  for (size_t i = 0; i < sections.size(); i++) {
    auto it = c.SectionOf.find(sections[i]);
    if (it != c.SectionOf.end()) out.Trades[i] = std::move(c.Trades[it->second]);
  }
  out.Symbols = std::move(c.Symbols);
  out.SymbolIndex = std::move(c.SymbolIndex);
  out.Reasons = std::move(c.Reasons);
  out.WithoutSectionFields = c.WithoutSectionFields;
  return out;
}

void addSectionTrade(ComboTrades& c, const TradeLine& t) {
  // With no section at all, nothing is kept or counted.
  if (c.SectionOf.empty()) return;
  if (!t.HasSectionFields) {
    c.WithoutSectionFields++;
    return;
  }
  // Names as short as most are kept whole: looked up without a copy.
  const bool keptWhole = t.Strategy.size() <= kMaxNameBytes && t.Interval.size() <= kMaxNameBytes;
  // A longer name goes through keptName into a ComboKey, a copy, before the lookup.
  auto it = keptWhole
                ? c.SectionOf.find(ComboKeyView{t.Strategy, t.Interval, t.Threshold})
                : c.SectionOf.find(ComboKey{keptName(t.Strategy), keptName(t.Interval), t.Threshold});
  if (it == c.SectionOf.end()) return;
  SectionTrade s;
  s.ExitTime = t.ExitTime;
  s.EntryTime = t.EntryTime;
  s.ROI = t.RealizedROI;
  s.MFE = static_cast<float>(t.MFE);
  s.MAE = static_cast<float>(t.MAE);
  s.Symbol = indexOf(c.Symbols, c.SymbolIndex, keptName(t.InstID));
  // Clamped so that a hold above UINT32_MAX does not wrap.
  s.HoldBars = static_cast<uint32_t>(
      std::min<int64_t>(t.HoldBars, std::numeric_limits<uint32_t>::max()));
  s.Side = sideOf(t.Side);
  s.Reason = reasonIndex(c, keptName(t.ExitReason));
  c.Trades[it->second].push_back(s);
}

// Symbols compare by name, not by index, because indexes follow the order in which the trades were
// read.
void sortSectionTrades(ComboTrades& c) {
  const std::vector<std::string>& names = c.Symbols;
  for (std::vector<SectionTrade>& trades : c.Trades) {
    std::sort(trades.begin(), trades.end(), [&](const SectionTrade& a, const SectionTrade& b) {
      if (a.ExitTime != b.ExitTime) return a.ExitTime < b.ExitTime;
      if (a.Symbol != b.Symbol) return names[a.Symbol] < names[b.Symbol];
      if (a.EntryTime != b.EntryTime) return a.EntryTime < b.EntryTime;
      if (a.Side != b.Side) return a.Side < b.Side;
      return a.ROI < b.ROI;
    });
  }
}

// The peak starts at 0, so losses from the start count. Example ROIs 5, −3, −4, 6: points 5, 2,
// −2, 4; MaxDrawdown 7, PeakIndex 1, TroughIndex 3. Only a strictly larger fall replaces the
// recorded one, so the earliest of equal falls is kept.
EquityCurve equityCurve(const std::vector<SectionTrade>& sorted) {
  EquityCurve e;
  e.Points.reserve(sorted.size());
  double sum = 0, peak = 0;
  size_t peakIndex = 0;
  for (size_t i = 0; i < sorted.size(); i++) {
    sum += sorted[i].ROI;
    e.Points.push_back(sum);
    if (sum > peak) {
      peak = sum;
      peakIndex = i + 1;
    } else if (peak - sum > e.MaxDrawdown) {
      e.MaxDrawdown = peak - sum;
      e.PeakIndex = peakIndex;
      e.TroughIndex = i + 1;
    }
  }
  return e;
}

// Counts only the trades of the given side; with none, every figure stays 0 rather than NaN.
SideFigures sideFigures(const std::vector<SectionTrade>& trades, TradeSide side) {
  SideFigures f;
  std::vector<double> holds;
  double roi = 0, hold = 0, mfe = 0, mae = 0;
  for (const SectionTrade& t : trades) {
    if (t.Side != side) continue;
    f.Trades++;
    f.Wins += t.ROI > 0 ? 1 : 0;
    roi += t.ROI;
    hold += t.HoldBars;
    holds.push_back(t.HoldBars);
    f.MaxHoldBars = std::max<int64_t>(f.MaxHoldBars, t.HoldBars);
    mfe += t.MFE;
    mae += t.MAE;
  }
  if (f.Trades == 0) return f;
  const double n = static_cast<double>(f.Trades);
  f.MeanROI = roi / n;
  f.MeanHoldBars = hold / n;
  f.MedianHoldBars = medianOf(std::move(holds));
  f.MeanMFE = mfe / n;
  f.MeanMAE = mae / n;
  return f;
}

}  // namespace corvane
