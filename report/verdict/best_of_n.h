// How sure the pick's mean per trade is once it is known to be the best of
// N rows: a bootstrap over the symbols that resamples every row that can be
// judged with one and the same draw, so that the interval widens by what
// choosing the best of them alone would give, and how often chance alone
// makes the best of N look as good as the pick.
//
// The recipe: B = 1,000 rounds drawn from splitmix64 seeded with
// kChoiceSeed (one stream for the run); in each round, as many symbols as
// have a trade in any row are drawn with replacement from those symbols in
// byte order of their ids (an index: the high 64 bits of a draw times the
// number of symbols, as bootstrap.h); each row's round mean is the sum of
// its ROI on the drawn symbols (added in draw order, a symbol drawn twice
// counting twice) ÷ its trades on them; a row without a trade among them
// sits the round out. d = the largest |round mean − row's mean| over the
// rows; q = the 900th of the B values of d sorted ascending; the interval is
// the pick's mean ± q. The chance share: the share of rounds whose largest
// (round mean − row's mean) is at least the pick's mean. Every comparison
// of these is exact (mean_order.h); the figures given are the doubles of
// the same sums.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "combo_figures.h"
#include "tally.h"

namespace corvane {

inline constexpr uint64_t kChoiceSeed = 0x636f7276616e6532ULL;  // "corvane2"
inline constexpr int kChoiceRounds = 1000;

// One row's figures on each symbol of the table: ROI summed and trades
// (0 and 0 where it has no trade there).
struct ChoiceRow {
  std::vector<double> ROI;
  std::vector<int64_t> Trades;
  std::vector<int64_t> Hundredths;  // the ROI before costs, exactly (exact_mean.h)
  double Mean = 0;  // the row's own mean per trade
  ExactMean Exact;  // the same, exactly
};

// The rows that can be judged, ranking order (Rows[0] the pick), over the
// symbols with a trade in any of them, in byte order of their ids.
struct ChoiceTable {
  std::vector<std::string> Symbols;
  std::vector<ChoiceRow> Rows;
  int64_t CostUnits = 0;  // the cost per trade (costUnits), 0 when gross
};

struct ChoiceFigures {
  bool Computed = false;  // false without a row
  int64_t Rows = 0, Symbols = 0;
  int Rounds = 0;
  double Mean = std::numeric_limits<double>::quiet_NaN();  // the pick's
  double Q = std::numeric_limits<double>::quiet_NaN();
  double Low = std::numeric_limits<double>::quiet_NaN();   // Mean − Q
  double High = std::numeric_limits<double>::quiet_NaN();  // Mean + Q
  double Chance = std::numeric_limits<double>::quiet_NaN();  // a fraction of the rounds
  // Low ≤ 0, compared exactly: q is at least the pick's mean.
  bool ReachesZero = true;
};

// The table of a ranked run: its rows that can be judged (each by its first
// threshold's result lines; a symbol with several lines sums them in reading
// order) with their means from the ranking.
ChoiceTable choiceTableOf(const Verdict& v, const Report& r);

// The adjusted interval and the chance share of the table's pick.
ChoiceFigures choiceAdjusted(const ChoiceTable& t, uint64_t seed = kChoiceSeed,
                             int rounds = kChoiceRounds);

}  // namespace corvane
