// What a run tells its operators besides its outputs, when asked for: the
// key=value lines of $CORVANE_PROGRESS=lines on standard error (run_log.h)
// and the metrics file of $CORVANE_METRICS for node_exporter's textfile
// collector, written when the run ends, completed, failed or stopped by
// SIGINT or SIGTERM (then from the signal's handler).
//
// The metrics file is in the Prometheus text format, every figure a gauge
// labelled with the run's shard and shards, and is replaced as a whole: it
// is written to a temporary file beside it, then renamed over it. Its
// corvane_last_success_timestamp_seconds is the end of this run when the
// run was good (exit status 0, and no more failed series than
// $CORVANE_MAX_FAILED_PCT percent of its series, default 10, the limit of
// deploy/check-shard.sh), else the value the previous file held (0 when
// there was none).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "run_log.h"
#include "series_commit.h"

namespace corvane {

// The settings from the environment. err is the message for standard
// error (exit status 2, before any request or file) when one is invalid.
struct ReportSettings {
  bool lines = false;         // CORVANE_PROGRESS=lines
  std::string metricsPath;    // CORVANE_METRICS, "" for none
  double maxFailedPct = 10;   // CORVANE_MAX_FAILED_PCT, read with CORVANE_METRICS only
  std::string err;
};

// From the variables' values (nullptr when unset).
ReportSettings parseReportSettings(const char* progress, const char* metrics,
                                   const char* maxFailedPct);
ReportSettings reportSettingsFromEnvironment();

// One run's figures as the metrics file shows them.
struct MetricsFigures {
  int64_t shard = 0;
  int64_t shards = 1;
  int64_t startUnixMs = 0;
  int64_t endUnixMs = 0;
  int64_t durationMs = 0;
  int64_t symbols = 0;
  int64_t candles = 300;  // candles per series asked for (CORVANE_CANDLES)
  int64_t seriesOk = 0;
  int64_t seriesFailed = 0;
  int64_t requests = 0;
  int64_t rateLimited = 0;
  int64_t trades = 0;
  bool storeUsed = false;  // with a candle store: the two counts below
  int64_t candlesFromStore = 0;
  int64_t candlesFromExchange = 0;
  int64_t exitStatus = 0;
  // Seconds, as written: the end of this run when it was good, else carried.
  std::string_view lastSuccess = "0";
};

// The metrics file's text.
void renderMetrics(FixedText& t, const MetricsFigures& m);

// Whether a run counts as good for corvane_last_success_timestamp_seconds.
bool goodRun(int64_t exitStatus, int64_t failed, int64_t series, double maxFailedPct);

// The value of corvane_last_success_timestamp_seconds in a metrics file's
// text, or "" when it holds none (or not a plain number).
std::string lastSuccessIn(std::string_view metricsText);

// Writes text to path through a temporary file at tempPath, renamed over
// path: 0, or the errno of what failed (the temporary file then removed).
// Safe in a signal handler.
int replaceFile(const char* path, const char* tempPath, const FixedText& text);

// A run's report: the figures, the log and the metrics file's settings.
// Lives for the whole run at one address (the stop hook points at it).
struct RunReport {
  RunFigures figures;
  RunLog log;
  std::string metricsPath;
  std::string metricsTemp;
  double maxFailedPct = 10;
  int64_t startUnixMs = 0;
  char lastSuccess[40] = "0";  // carried over from the previous file
  std::string resumeHint;      // the stop line's resume=..., quoted
  std::string stopWriteErr;    // "write metrics <path>: " for the handler

  RunReport() = default;
  RunReport(const RunReport&) = delete;
  RunReport& operator=(const RunReport&) = delete;
};

// The run starts (options and settings read): takes its start time and the
// previous metrics file's last good run, and hooks the stop signals. shard
// and shards are the command line's (a replay sets its own at its start);
// archiveDir and replayDir name what resumes a stopped run.
void startReport(RunReport& r, const ReportSettings& s, int64_t shard, int64_t shards,
                 const std::string& archiveDir, const std::string& replayDir);

// The sweep's configuration is known: its shard, symbols and series in the
// figures.
void noteSweep(RunReport& r, const SweepConfig& cfg);

// The outputs are open and the series about to be obtained: the start line.
void logRunStart(RunReport& r, const SweepConfig& cfg);

// The run ends with status (its summary and messages written): writes the
// metrics file, then the end line. Returns the exit status: status, or 1
// when it was 0 and the metrics file could not be written (named on
// standard error).
int finishReport(RunReport& r, int status);

}  // namespace corvane
