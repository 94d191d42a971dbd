// The verdict on the combinations of one run: per combination (strategy,
// interval, threshold) its figures per trade and per symbol, how sure its
// mean trade ROI is, and the ranking of the combinations by that mean. Every
// ROI figure here is the model's: net of costs when a fee is set (costs.h).
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "tally.h"

namespace corvane {

inline constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();

struct SymbolRow {  // one symbol of a combination = one result line
  std::string InstID;
  int64_t Trades = 0, Wins = 0, Losses = 0;
  double ROI = 0;  // realized ROI of the series, net of costs when a fee is set
  double MaxDrawdownPct = 0;
};

struct ComboFigures {
  ComboKey Key;                    // the row's first threshold
  std::vector<double> Thresholds;  // every threshold merged into this row ("0.05 = 0.1")
  // Name and Anchor are set for the first kShownRankedRows rows and the rows
  // of sectionCombos (the others are drawn nowhere).
  std::string Name;                // "strategy1_baseline 1h 0.05 = 0.1", for headings
  std::string Anchor;              // id of its section, e.g. "combo-strategy1_baseline-1h-0.05"
  int64_t Trades = 0, SymbolsWithTrades = 0, SymbolsProfitable = 0;
  int64_t Wins = 0, Losses = 0;
  int64_t SymbolLines = 0;  // symbols with a result line (with or without trades)
  double ROI = 0;           // realized ROI summed over its symbols
  double MeanTradeROI = kUnknown, MedianTradeROI = kUnknown;
  // The mean trade ROI exactly, for every comparison of means (exact_mean.h).
  ExactMean Mean;
  double MedianSymbolROI = kUnknown, WorstSymbolROI = kUnknown;
  // Drawdown of its symbols: with the trades files, of each symbol's running
  // sum of its net trades from 0 (the start counts as a peak); without, the
  // sweep's max_drawdown_pct (a fall counted once the sum was above 0).
  double MeanMaxDrawdown = kUnknown, WorstMaxDrawdown = kUnknown;
  // From the trades files (0 without): its trades there, and those closed
  // only because the window ended.
  int64_t TradesInFiles = 0, EndOfWindow = 0;
  // Win rate: net trades above 0 ÷ trades, from the trades files when given
  // (a trade at exactly 0 is a loss), else the sweep's wins ÷ trades.
  double WinRate = kUnknown, ProfitFactor = kUnknown;  // NaN where unknown
  // Why the profit factor is unknown when it is ("no trades file", "no
  // losing trade").
  std::string ProfitFactorNote;
  double CILow = kUnknown, CIHigh = kUnknown;  // 90 % interval of MeanTradeROI
  bool TooFew = false;                         // below kMinTradesToJudge or kMinSymbolsToJudge
  // Mean trade ROI on the first and the second half of the window, from the
  // trades files (held_out_figures.h); NaN without a trade in that half.
  double FirstHalfMean = kUnknown, SecondHalfMean = kUnknown;
  // Every symbol with a result line, best ROI first: filled for the rows of
  // sectionCombos only (the others would hold a name per symbol and
  // combination; their figures are drawn from the report's compact lines).
  std::vector<SymbolRow> Symbols;
  uint32_t Combo = 0;  // index of its first threshold in Report::ComboKeys
};

// The tested window of an interval: the candles of its series (the most
// common count on its result lines) times the interval's length.
struct IntervalWindow {
  std::string Interval;
  int64_t Candles = 0;
  int64_t Minutes = 0;  // 0 when the interval's length is unknown
};

struct Verdict {
  // The model's costs (Report::Cost), for the page to name.
  double FeePct = 0;
  bool HasFee = false;
  double CostPerTrade = 0;
  int64_t CostUnits = 0;             // costUnits(Report::Cost), for exact comparisons
  int64_t Compared = 0;              // combinations compared (rows after merging)
  std::vector<ComboFigures> Ranked;  // best first
  // Rows of combinations without a trade on any symbol, after merging; not
  // ranked.
  int64_t WithoutTrades = 0;
  std::vector<IntervalWindow> Windows;  // grid order
  bool HasTradesFile = false;
  int Resamples = 0;  // of the bootstrap, once completeVerdict ran
  // The pick's 90 % interval adjusted for choosing it among the rows that
  // can be judged (best_of_n.h), once set.
  double PickLow = kUnknown, PickHigh = kUnknown;
};

// The tested window of every interval of the result lines, grid order
// (unknown intervals after, by name).
std::vector<IntervalWindow> intervalWindows(const Report& r);
// The minutes of an interval label ("1m", "2h", "1d", "1w"); 0 when unknown.
int64_t intervalMinutes(std::string_view label);

// Combinations that get a section: at most the top 20 and the bottom 5 of Ranked.
inline constexpr size_t kSectionsTop = 20;
inline constexpr size_t kSectionsBottom = 5;
std::vector<const ComboFigures*> sectionCombos(const Verdict& v);

// The page's name of a row: "strategy1_baseline 1h 0.05 = 0.1" (its
// thresholds in order); set as Name on the rows the page names.
std::string rowName(const ComboFigures& f);

// Rows of the ranking on the page; their intervals are computed.
inline constexpr size_t kShownRankedRows = 200;

// Below these a combination's figures are marked "too few to judge".
inline constexpr int64_t kMinTradesToJudge = 30;
inline constexpr int64_t kMinSymbolsToJudge = 5;

// The verdict drawn from the result lines of `r` (its trades files need not
// be read yet): every combination's per-symbol rows and figures, the
// combinations of one strategy and interval whose result lines are the same
// on every symbol (and, with a trades file, whose trades are the same too)
// merged into one row, and the rows with trades ranked by
// mean trade ROI, highest first (compared exactly: equal means tie): first
// those that can be judged, then those with too few trades or symbols; ties
// in grid order.
// forPage false: the rows and their order only, for the history (no median
// symbol, names, anchors or symbol rows).
Verdict rankCombinations(const Report& r, bool forPage = true);

// After the trades files are read into `r`: the median trade ROI and the
// profit factor of every row, and the 90 % interval of the mean trade ROI
// of the first `rows` rows and of those with a section.
void completeVerdict(Verdict& v, const Report& r, size_t rows);

// Whether the report read a trades file: its figures per trade then come
// from the single trades.
bool hasTradesFile(const Report& r);

// The resamples of each interval: kBootstrapResamples, fewer (at least 100)
// when the rows hold so many symbols that the draws would exceed
// kMaxBootstrapDraws.
inline constexpr int64_t kMaxBootstrapDraws = 200'000'000;
int bootstrapResamples(int64_t symbolsToDraw);

}  // namespace corvane
