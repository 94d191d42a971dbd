// Sweeps over time: the sections the history page draws above the latest
// run's own view, from the runs' kept figures (run_history.h).
#pragma once

#include <string>
#include <vector>

#include "run_history.h"

namespace corvane {

// The history sections (runs table, ROI per strategy, consistency of each
// combination, changes since the previous run) for runs sorted oldest
// first; two runs at least.
std::string historyHTML(const std::vector<RunPoint>& runs);

// The CSS the history sections add to the page's style.
extern const char* const kHistoryStyle;

}  // namespace corvane
