// The sweep driver: the run stamp, and the sweep that opens the outputs,
// chooses how the series are obtained (replayed from an archive, downloaded
// concurrently or serially), then prints the summary and reports what kept
// a record from its destination.

#include "sweep.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "archive_run.h"
#include "concurrent_download.h"
#include "output_files.h"
#include "progress.h"
#include "records.h"
#include "rounding.h"
#include "serial_download.h"
#include "stop_signals.h"

namespace corvane {

namespace {

constexpr long kCandleClientTimeoutMs = 20000;

// The longest a log goes without a progress line while the run goes on.
constexpr std::chrono::milliseconds kProgressLineInterval{60000};

// The trace of request starts (CORVANE_TRACE_REQUESTS) of a concurrent
// download, truncated: its descriptor, or -1 (when not asked for, or not
// opened: said like the run's other messages, the run goes on).
int openRequestTrace(const SweepConfig& cfg, LogAndMetrics& logAndMetrics) {
  if (cfg.traceRequests.empty() || cfg.rate <= 0 || cfg.replay != nullptr) return -1;
  const int fd = ::open(cfg.traceRequests.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    tellMessages(logAndMetrics,
                 {"CORVANE_TRACE_REQUESTS " + cfg.traceRequests + ": " + errnoReason(errno)});
  }
  return fd;
}

}  // namespace

std::string formatRunAt(std::time_t t) {
  struct tm local;
  if (localtime_r(&t, &local) == nullptr) return "";
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(buf, n);
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  long mins = (offset < 0 ? -offset : offset) / 60;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, mins / 60, mins % 60);
  return out + buf;
}

std::string hostName() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

int runSweep(const SweepConfig& cfg, LogAndMetrics& logAndMetrics) {
  noteSweep(logAndMetrics, cfg);
  OpenedOutputs opened = openOutputs(cfg.out, cfg.tradesOut);
  if (!opened.err.empty()) return failStart(logAndMetrics, opened.err);
  beginRecording(cfg);
  logRunStart(logAndMetrics, cfg);
  const int traceFd = openRequestTrace(cfg, logAndMetrics);

  SweepRun run;
  run.cfg = &cfg;
  run.out = std::move(opened.files);
  Summary& sum = run.sum;
  sum.RunAt = cfg.runAt;
  sum.Host = cfg.host;
  sum.Shard = cfg.shard;
  sum.Shards = cfg.shards;
  sum.Symbols = static_cast<int64_t>(cfg.symbols.size());
  sum.Output = cfg.out;
  run.progress = startProgress(sum.Symbols, static_cast<int64_t>(intervals.size()));
  if (logAndMetrics.log.on) run.progress.fd = -1;  // a log is not a terminal: lines win
  run.figures = &logAndMetrics.figures;
  run.log = &logAndMetrics.log;
  run.traceFd = traceFd;
  startProgressTimer(logAndMetrics.log, kProgressLineInterval);

  if (cfg.replay != nullptr) {
    replaySeries(run);
  } else if (cfg.rate > 0) {
    downloadConcurrently(run, cfg.rate, kCandleClientTimeoutMs);
  } else {
    downloadSerially(run, kCandleClientTimeoutMs);
  }
  stopProgressTimer(logAndMetrics.log);
  clearProgress(run.progress);
  if (traceFd >= 0) ::close(traceFd);

  sum.RealizedROI = round2(sum.RealizedROI);
  const std::string summary = encodeSummary(sum);
  std::string stdoutErr = printSummary(summary + "\n");
  // The summary is out: the run is complete, and the rest (closing the
  // files, the manifest) is no longer stopped by SIGINT or SIGTERM.
  ignoreStopSignals();

  // Trades file first, then the results file. A descriptor that several
  // outputs share is closed once, by its owner (standard output last).
  LineWriter& results = run.out.results;
  LineWriter& tradeEnc = run.out.trades;
  const bool oneFile = tradesShareResults(run.out);
  const bool resultsOnStdout = writesThroughStandardOutput(results);
  const bool tradesOnStdout = writesThroughStandardOutput(tradeEnc);
  std::string tradesCloseErr = closeOutput(tradeEnc);
  std::string resultsCloseErr = closeOutput(results);
  std::string stdoutCloseErr = closeStandardOutput();
  if (stdoutErr.empty()) stdoutErr = stdoutCloseErr;

  // An output file is cut short by a failure of any writer of that file.
  OutputsComplete complete;
  complete.results = results.err.empty() && resultsCloseErr.empty();
  complete.trades = tradeEnc.err.empty() && tradesCloseErr.empty();
  if (oneFile) complete.results = complete.trades = complete.results && complete.trades;
  if (resultsOnStdout) complete.results = complete.results && stdoutErr.empty();
  if (tradesOnStdout) complete.trades = complete.trades && stdoutErr.empty();
  std::string archiveErr = finishArchiveModes(run, summary + "\n", complete);

  // Anything that kept a record or the summary from its destination is
  // reported, and the run did not complete its output: write and close
  // errors first (the archive's last of them), then the records left out,
  // then standard output.
  // A file that both writers share and that failed for both under one name
  // is named once.
  const std::string tradesWriteErr =
      oneFile && tradeEnc.err == results.err ? std::string() : tradeEnc.err;
  std::vector<std::string> failures;
  for (const std::string& e : {results.err, resultsCloseErr, tradesWriteErr, tradesCloseErr,
                               archiveErr, skippedNotice(results), skippedNotice(tradeEnc)}) {
    if (!e.empty()) failures.push_back(e);
  }
  if (summary.empty()) failures.push_back("encode summary: NaN or infinite value");
  if (!stdoutErr.empty()) failures.push_back(stdoutErr);
  tellMessages(logAndMetrics, failures);
  return failures.empty() ? 0 : 1;
}

}  // namespace corvane
