// Sweeps over time: what the history keeps of each run (a few totals and
// one figure per combination, so that memory grows with runs ×
// combinations, not with lines), the order of the runs, and each
// combination's figures across them. Runs are compared like for like, and
// a combination's figures follow the ranking's own rule: its mean realized
// ROI per trade and its rank in the run's ranking (rows that can be judged
// first, thresholds merged: verdict/run_ranks.h fills them in).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tally.h"

namespace corvane {

struct ComboPoint {
  double ROI = 0;       // mean realized ROI per trade, to 2 decimals (0 without a trade)
  int64_t Symbols = 0;  // symbols with a result line
  int64_t Trades = 0;
  int64_t Rank = 0;     // its row's place in the run's ranking, 1 the best; 0 unranked
  bool Judged = false;  // not too few to judge
  std::string Thresholds;  // of its row: "0.05 = 0.1"; "" when not ranked
  // Its mean exactly (before costs, exact_mean.h) and the run's cost per
  // trade: the weighted mean across runs is drawn from these.
  ExactMean Exact;
  int64_t CostUnits = 0;
};

struct RunPoint {
  std::string Label;   // the earliest run_at of the run
  std::string Source;  // the directory, or the files given
  int64_t Symbols = 0;
  int64_t Series = 0;  // symbol and interval pairs
  int64_t FailedSeries = 0;
  int64_t Trades = 0;
  int64_t Wins = 0;
  int64_t ResultLines = 0;
  double ROI = 0;      // the sum of the run's result lines, to 2 decimals
  double MeanROI = 0;  // ROI per result line (one symbol, one combination), to 2 decimals
  // Each strategy's ROI per result line, to 2 decimals.
  std::map<std::string, double> StrategyROI;
  // Each strategy's ROI per trade (Σ ROI ÷ Σ trades over its lines), to 2
  // decimals; a strategy without a trade in the run is absent.
  std::map<std::string, double> StrategyPerTrade;
  std::map<ComboKey, ComboPoint> Combos;
  // Why its completeness cannot be shown (a stopped run: no summary that
  // agrees with its lines, an archive without a manifest); "" when
  // complete. An incomplete run is listed, but has no Combos and counts in
  // no comparison across runs.
  std::string Incomplete;
};

// The runs that are complete, in their order.
std::vector<RunPoint> completeRuns(const std::vector<RunPoint>& runs);

RunPoint summarizeRun(const Report& r, const std::string& source);

// Orders runs oldest first by the instant of their label (then by the
// label's text, then by source).
void sortRuns(std::vector<RunPoint>& runs);

// One combination across the runs.
struct ComboHistory {
  ComboKey Key;
  int64_t Runs = 0;
  int64_t Profitable = 0;
  int64_t Trades = 0;  // over all runs
  int64_t JudgedRuns = 0;  // runs in which its row could be judged
  // Judged in fewer than half of the history's runs: listed after the others.
  bool RarelyJudged = false;
  // Its mean per trade weighted by trades over the runs in which it could be
  // judged (Σ ROI ÷ Σ trades, to 2 decimals); over every run when it could
  // be judged in none.
  double Mean = 0;
  double Worst = 0;
  double MeanRank = 0;     // over the runs in whose ranking it stands; 0 in none
  int64_t LatestRank = 0;  // 0 when absent from the latest run
};

// Every combination of the runs (sorted oldest first) with its figures
// across them (from its mean ROI per trade and its rank in each run): those
// judged in half of the runs or more first, then most often profitable
// first, then by the worst run, then the mean.
std::vector<ComboHistory> comboHistories(const std::vector<RunPoint>& runs);

// Where the runs' universe changes: for each complete run after the first
// whose number of symbols differs from the complete run before it, its
// index and the two counts ("40 → 30 symbols"). Incomplete runs change no
// universe.
struct UniverseChange {
  size_t Run = 0;
  int64_t Before = 0;
  int64_t After = 0;
};
std::vector<UniverseChange> universeChanges(const std::vector<RunPoint>& runs);

}  // namespace corvane
