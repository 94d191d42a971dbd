// Sweeps over time: what the history page keeps of each run (a few totals
// and one figure per combination, so that memory grows with runs ×
// combinations, not with lines) and the sections it draws above the latest
// run's own view.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "report_data.h"

namespace corvane {

struct ComboPoint {
  double ROI = 0;  // realized ROI summed over the run's symbols, to 2 decimals
  int64_t Trades = 0;
};

struct RunPoint {
  std::string Label;   // the earliest run_at of the run
  std::string Source;  // the directory, or the files given
  int64_t Symbols = 0;
  int64_t Series = 0;  // symbol and interval pairs
  int64_t FailedSeries = 0;
  int64_t Trades = 0;
  int64_t Wins = 0;
  double ROI = 0;  // the sum of the run's result lines, to 2 decimals
  std::map<std::string, double> StrategyROI;
  std::map<ComboKey, ComboPoint> Combos;
};

RunPoint summarizeRun(const Report& r, const std::string& source);

// Orders runs oldest first by label (then by source).
void sortRuns(std::vector<RunPoint>& runs);

// The history sections (runs table, ROI per strategy, consistency of each
// combination, changes since the previous run) for runs sorted oldest
// first; two runs at least.
std::string historyHTML(const std::vector<RunPoint>& runs);

// The CSS the history sections add to the page's style.
extern const char* const kHistoryStyle;

}  // namespace corvane
