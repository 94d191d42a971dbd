// A run's combinations in the history by the ranking's own rule: each row
// of the run's ranking (thresholds merged, rows that can be judged first)
// gives the history its mean ROI per trade and its rank, so that "Rank
// now 1" in the history is row 1 of the ranking.
#pragma once

#include "combo_figures.h"
#include "run_history.h"

namespace corvane {

// Sets the ranked rows' figures in p.Combos (keyed by each row's first
// threshold); the other thresholds of a merged row leave p.Combos.
void addRunRanks(const Verdict& v, RunPoint& p);

}  // namespace corvane
