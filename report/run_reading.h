// Reading the runs of a report: each run's files into its own model, with
// the trades of the detailed view for the newest complete run so far,
// several runs at a time on a machine with several processors, each handed
// on in the order given.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "chart_trades.h"
#include "combo_trades.h"
#include "report_args.h"
#include "run_sources.h"
#include "tally.h"

namespace corvane {

// What the trades pass of the run drawn in detail keeps besides the model's
// tally: the trades of the combinations with a section and of the series
// with a chart. Which those are is final only once the trades are read
// (thresholds merge only when their trades are the same), so the pass keeps
// those of every threshold of the rows that have a section when ranked by
// their result lines: a row split by its trades stays next to its twin, so
// the final sections and their best and worst series are among them.
struct DetailTrades {
  ComboTrades Sections;
  ChartTrades Charts;
};

// One run read.
struct RunRead {
  Report Model;
  // Why its completeness cannot be shown (run_completeness.h); "" when
  // complete.
  std::string Incomplete;
  // Whether it is the run to draw so far: of the runs up to it that have a
  // results file, the newest complete one (runOrderLess), or the newest of
  // all while none is complete; only then are its detail trades kept.
  bool Newest = false;
  DetailTrades Detail;
  std::string Error;  // a file that could not be read: the run is incomplete
};

struct RunReading {
  ReportArgs Args;
  std::vector<std::vector<std::string>> MeantEmpty;  // per run: files that may hold nothing
  // Runs read at once; 1 reads each in turn on the calling thread.
  int Workers = 1;
};

// The runs to read at once on this machine: the processors this process
// may run on, at most 4 (each run read holds its model in memory).
int readingWorkers();

// Reads `runs` and calls `onRun` with each, in their order, on the calling
// thread; stops after the first call that returns false. `room` given back
// by onRun (the tables of a model it is done with) is reused. After a stop
// the readers still at work are told to stop and are not waited for (a
// run may wait on a pipe nobody writes): they hold what they read, and the
// process may end without them.
void readRuns(const std::vector<RunSource>& runs, const RunReading& how,
              const std::function<bool(size_t index, RunRead& run, TableRoom& room)>& onRun);

}  // namespace corvane
