// The trades of the combinations that get a section of their own on the
// page, collected while the trades files are read: a compact record per
// trade (a few numbers and two small indexes), and the figures the sections
// draw from them — the equity curve with its drawdown and the long and short
// trades apart. The selection is known before the trades files are read
// (from the results files), so that no other combination's trade is kept.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "record_lines.h"
#include "tally.h"

namespace corvane {

enum class TradeSide : uint8_t { Long, Short, Other };

// One trade of a section combination: its realized ROI net of the model's
// costs (the trade as Report::OnTrade hands it on); MFE and MAE as in the
// trades file.
struct SectionTrade {
  int64_t ExitTime = 0;
  int64_t EntryTime = 0;
  double ROI = 0;
  float MFE = 0;
  float MAE = 0;
  uint32_t Symbol = 0;    // index into ComboTrades::Symbols
  uint32_t HoldBars = 0;  // at most UINT32_MAX
  TradeSide Side = TradeSide::Other;
  uint8_t Reason = 0;     // index into ComboTrades::Reasons, kOtherReason beyond
};

inline constexpr uint8_t kOtherReason = 255;

struct ComboTrades {
  std::map<ComboKey, size_t, ComboKeyOrder> SectionOf;  // a combination's section index
  std::vector<std::vector<SectionTrade>> Trades;  // per section, in reading order until sorted
  std::vector<std::string> Symbols;             // names, in order of first sight
  std::map<std::string, uint32_t> SymbolIndex;
  std::vector<std::string> Reasons;             // exit reasons, in order of first sight
  // Trade lines without the members that place a trade (threshold, times,
  // hold bars, MFE, MAE): they are in no section.
  int64_t WithoutSectionFields = 0;
};

// An empty collection for the given combinations, one section each, in
// their order.
ComboTrades comboTradesFor(const std::vector<ComboKey>& sections);

// The collection `c` (made for a superset of the sections, before the
// ranking was final) for the given combinations, one section each, in
// their order; a combination it did not collect gets no trade.
ComboTrades sectionsOf(ComboTrades c, const std::vector<ComboKey>& sections);

// Keeps the trade when its combination has a section.
void addSectionTrade(ComboTrades& c, const TradeLine& t);

// Puts every section's trades in the order of the equity curve: by exit
// time, then symbol name, then entry time, then side and ROI (so that equal
// records stand in one order whatever the order of the files).
void sortSectionTrades(ComboTrades& c);

// The cumulative realized ROI after each trade (the curve starts at 0
// before the first), and its
// drawdown: the largest fall from a running peak (0 counts as the first
// peak) to a later point, in ROI points.
struct EquityCurve {
  std::vector<double> Points;  // one per trade
  double MaxDrawdown = 0;
  size_t PeakIndex = 0;        // the peak and trough of MaxDrawdown: 0 is the
  size_t TroughIndex = 0;      // start, i the point after trade i (0 and 0: none)
};
EquityCurve equityCurve(const std::vector<SectionTrade>& sorted);

// The trades of one side: how many, won (ROI above 0), mean ROI, hold bars (mean,
// median, longest), mean MFE and MAE (the best and worst open ROI a trade
// reached; MFE and MAE as in the file, not net of costs).
struct SideFigures {
  int64_t Trades = 0;
  int64_t Wins = 0;  // ROI above 0
  double MeanROI = 0;
  double MeanHoldBars = 0;
  double MedianHoldBars = 0;
  int64_t MaxHoldBars = 0;
  double MeanMFE = 0;
  double MeanMAE = 0;
};
SideFigures sideFigures(const std::vector<SectionTrade>& trades, TradeSide side);

}  // namespace corvane
