// The sweep driver: the run stamp, and the sweep that writes the results,
// the trades and the summary of a configured run (series_commit.h).
#pragma once

#include <ctime>
#include <string>

#include "log_and_metrics.h"
#include "series_commit.h"

namespace corvane {

// t in the local time zone as RFC 3339 to the second: "2006-01-02T15:04:05+08:00",
// or with a single Z when the local offset at t is zero.
std::string formatRunAt(std::time_t t);

// The machine's host name, or "" when it cannot be read.
std::string hostName();

// Runs the whole sweep, prints the summary on standard output and closes
// it; counts it in the figures of logAndMetrics and tells its log (the start line, the
// progress and failed series). Returns the exit status: 0 after a complete run, 1 when a record or
// the summary could not be written or encoded, the archive could not be
// written or a replayed series could not be read (each cause named on
// standard error after the summary), 2 when an output file could not be
// opened.
int runSweep(const SweepConfig& cfg, LogAndMetrics& logAndMetrics);

}  // namespace corvane
