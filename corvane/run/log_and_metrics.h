// The sweep's log and metrics: what a run tells its operators besides its
// outputs, when asked for: the key=value lines of $CORVANE_PROGRESS=lines on
// standard error (run_log.h) and the metrics file of $CORVANE_METRICS for
// node_exporter's textfile collector.
//
// The metrics file is in the Prometheus text format, every figure a gauge
// labelled with the run's shard and shards, and is replaced as a whole
// (atomic_replace.h: a temporary file of a name of its own beside it, hidden
// and not ending in .prom, synced and renamed over it). It is written when
// the run starts (corvane_run_in_progress 1, with the start and the times
// carried over) and when it ends, completed, failed or stopped by SIGINT or
// SIGTERM (then from the signal's handler), with every figure and
// corvane_run_in_progress 0.
//
// Two times never go back: corvane_last_success_timestamp_seconds (the end
// of a good run: exit status 0, and no more failed series than
// $CORVANE_MAX_FAILED_PCT percent of its series, default 10, the limit of
// deploy/check-shard.sh) and corvane_newest_candle_timestamp_seconds (the
// newest open time among the series). Each write takes the later of this
// run's value and the one the file holds at that moment (read again then,
// under a lock on the file's directory, so that another run that ended
// meanwhile is not undone), 0 when neither is known.
//
// In lines mode every message of the run is an event line: the resumption
// of a stopped run is "event=resuming", and the messages of a run that could
// not start or lost output are the end line's error=.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "run_log.h"
#include "series_commit.h"

namespace corvane {

// The settings from the environment. err is the message for standard
// error (exit status 2, before any request or file) when one is invalid.
struct LogAndMetricsSettings {
  bool lines = false;         // CORVANE_PROGRESS=lines
  std::string metricsPath;    // CORVANE_METRICS, "" for none
  double maxFailedPct = 10;   // CORVANE_MAX_FAILED_PCT, read with CORVANE_METRICS only
  std::string err;
};

// From the variables' values (nullptr when unset).
LogAndMetricsSettings parseLogAndMetricsSettings(const char* progress, const char* metrics,
                                                 const char* maxFailedPct);
LogAndMetricsSettings logAndMetricsSettingsFromEnvironment();

// One run's figures as the metrics file shows them.
struct MetricsFigures {
  int64_t shard = 0;
  int64_t shards = 1;
  bool inProgress = false;  // the file of a run going on: start and carried times only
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
  // Seconds, as written.
  std::string_view lastSuccess = "0";
  std::string_view newestCandle = "0";
};

// The metrics file's text.
void renderMetrics(FixedText& t, const MetricsFigures& m);

// Whether a run counts as good for corvane_last_success_timestamp_seconds.
bool goodRun(int64_t exitStatus, int64_t failed, int64_t series, double maxFailedPct);

// A value in seconds as the metrics file writes it; "0" when none.
struct SecondsText {
  char text[40] = "0";
};

// Keeps in *kept the later of *kept and value (a plain decimal number;
// anything else is ignored).
void keepLater(SecondsText& kept, std::string_view value);

// The value of the sample of metric name on one line of a metrics file (the
// name, its labels if any, the value, then perhaps a time stamp), or "" when
// the line holds none or its value is not a plain number.
std::string_view sampleValue(std::string_view line, std::string_view name);

// The value of corvane_last_success_timestamp_seconds in a metrics file's
// text (the latest, should it hold several), or "" when it holds none.
std::string lastSuccessIn(std::string_view metricsText);

// The sweep's log and metrics: the figures, the log and the metrics file's
// settings. Lives for the whole run at one address (the stop hook points
// at it).
struct LogAndMetrics {
  RunFigures figures;
  RunLog log;
  std::string metricsPath;
  std::string metricsDir;      // its directory, locked while the file is replaced
  double maxFailedPct = 10;
  int64_t startUnixMs = 0;
  std::string resumeHint;      // the stop line's resume=..., quoted
  std::string stopWriteErr;    // "write metrics <path>: " for the handler
  std::vector<std::string> messages;  // lines mode: the end line's error=

  LogAndMetrics() = default;
  LogAndMetrics(const LogAndMetrics&) = delete;
  LogAndMetrics& operator=(const LogAndMetrics&) = delete;
};

// The run starts (options and settings read): takes its start time, writes
// the metrics file of a run in progress and hooks the stop signals. shard
// and shards are the command line's (a replay sets its own at its start);
// archiveDir and replayDir name what resumes a stopped run (the archive by
// its absolute path).
void startLogAndMetrics(LogAndMetrics& r, const LogAndMetricsSettings& s, int64_t shard,
                        int64_t shards, const std::string& archiveDir,
                        const std::string& replayDir);

// The sweep's configuration is known: its shard, symbols, series and the
// series a resumed run holds already, in the figures.
void noteSweep(LogAndMetrics& r, const SweepConfig& cfg);

// A stopped run is resumed from its archive (cfg.resume): "resuming the run
// of RUN_AT from DIR: N of M series archived" on standard error, or its
// event line.
void tellResuming(LogAndMetrics& r, const SweepConfig& cfg);

// Messages for standard error (a run that cannot start, output that went
// missing): each on a line of its own, or, in lines mode, kept for the end
// line's error=.
void tellMessages(LogAndMetrics& r, const std::vector<std::string>& messages);

// The run cannot start: its message told, exit status 2.
int failStart(LogAndMetrics& r, const std::string& message);

// The outputs are open and the series about to be obtained: the start line.
void logRunStart(LogAndMetrics& r, const SweepConfig& cfg);

// The run ends with status (its summary and messages written): writes the
// metrics file, then the end line. Returns the exit status: status, or 1
// when it was 0 and the metrics file could not be written (said like the
// other messages).
int finishLogAndMetrics(LogAndMetrics& r, int status);

}  // namespace corvane
