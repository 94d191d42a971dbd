// Whether a run read is shown whole. The sweep writes its summary last, so
// a run stopped midway (SIGTERM, a crash, a lost node) leaves its lines and
// no summary, or a summary of another run: such a run is not a run. A run
// directory is complete when every results file has its summary
// (run_summary.h) and each summary's counts agree with the file's lines,
// and each archive in it has its manifest (written last, too). Files given
// by name are checked against the summary beside them when there is one;
// without one there is nothing to show them incomplete by.
#pragma once

#include <string>

#include "run_sources.h"
#include "tally.h"

namespace corvane {

// Why the run's completeness cannot be shown ("no summary-1.json",
// "summary-0.json counts 480 result lines, 20 failed series and 312 trades;
// results-0.jsonl holds 240, 10 and 150", "archive-0 has no
// manifest.json"); "" when it is shown. `model` holds the run's results
// files read.
std::string incompleteReason(const RunSource& run, const Report& model);

}  // namespace corvane
