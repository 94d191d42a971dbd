// A run's report for its log and its monitoring: see run_report.h.

#include "run_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "archive_run.h"
#include "flags.h"
#include "records.h"
#include "schema.h"
#include "stop_signals.h"

namespace corvane {

namespace {

constexpr std::string_view kLastSuccessMetric = "corvane_last_success_timestamp_seconds";
// At most 1 MiB of a previous metrics file is read, so a longer file is searched only in its first
// 1 MiB.
constexpr size_t kPreviousFileCap = size_t{1} << 20;

// The percentage syntax of deploy/check-shard.sh: digits with at most one
// point between digits ("10", "2.5").
bool isPercentage(std::string_view v) {
  // Empty text, or a point at either end (".5", "5."), is refused here; more than one point is
  // refused after the loop, so "1.2.3" fails.
  if (v.empty() || v.front() == '.' || v.back() == '.') return false;
  int points = 0;
  for (char c : v) {
    if (c == '.') {
      points++;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return points <= 1;
}

bool isPlainNumber(std::string_view v) {
  // The length bound keeps a value short enough to fit, with its terminating NUL, in
  // RunReport::lastSuccess, where startReport copies it.
  if (v.empty() || v.size() >= sizeof(RunReport::lastSuccess)) return false;
  for (char c : v) {
    // Only digits, the point, the exponent letters and signs pass, so words such as "inf" or
    // "nan", which from_chars would read, are refused before parsing.
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
      return false;
    }
  }
  double parsed = 0;
  // The whole text must be consumed and the number finite: "12.5" passes, while "12.5x" and the
  // out-of-range "1e999" do not.
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), parsed);
  return ec == std::errc() && end == v.data() + v.size() && std::isfinite(parsed);
}

void appendLabels(FixedText& t, const MetricsFigures& m) {
  appendText(t, "{shard=\"");
  appendInt(t, m.shard);
  appendText(t, "\",shards=\"");
  appendInt(t, m.shards);
  appendText(t, "\"} ");
}

// Writes the HELP and TYPE lines, then the sample's name with no newline, so the caller's labels
// and value complete the sample, as in corvane_run_symbols{shard="0",shards="1"} 42.
void appendHead(FixedText& t, std::string_view name, std::string_view help) {
  appendText(t, "# HELP ");
  appendText(t, name);
  appendText(t, " ");
  appendText(t, help);
  appendText(t, "\n# TYPE ");
  appendText(t, name);
  appendText(t, " gauge\n");
  appendText(t, name);
}

void intMetric(FixedText& t, const MetricsFigures& m, std::string_view name,
               std::string_view help, int64_t value) {
  appendHead(t, name, help);
  appendLabels(t, m);
  appendInt(t, value);
  appendText(t, "\n");
}

void secondsMetric(FixedText& t, const MetricsFigures& m, std::string_view name,
                   std::string_view help, int64_t ms) {
  appendHead(t, name, help);
  appendLabels(t, m);
  appendMillisAsSeconds(t, ms);
  appendText(t, "\n");
}

// The end is wall-clock Unix time, but the duration is on the monotonic clock since the log's
// start; seriesOk is the series done less the failed ones, so 40 done with 3 failed gives 37.
MetricsFigures figuresNow(const RunReport& r, int64_t exitStatus) {
  const RunFigures& f = r.figures;
  MetricsFigures m;
  m.shard = f.shard;
  m.shards = f.shards;
  m.startUnixMs = r.startUnixMs;
  m.endUnixMs = unixMillis();
  m.durationMs = monotonicMillis() - r.log.startMs;
  m.symbols = f.symbols;
  m.candles = f.candles;
  m.seriesFailed = f.failed;
  m.seriesOk = f.seriesDone - m.seriesFailed;
  m.requests = f.requests.sent;
  m.rateLimited = f.requests.rateLimited;
  m.trades = f.trades;
  m.storeUsed = f.storeUsed;
  m.candlesFromStore = f.candlesFromStore;
  m.candlesFromExchange = f.candlesFromExchange;
  m.exitStatus = exitStatus;
  m.lastSuccess = r.lastSuccess;
  return m;
}

// The metrics of the run as it ends with exitStatus: 0 or an errno.
int writeMetrics(const RunReport& r, int64_t exitStatus) {
  MetricsFigures m = figuresNow(r, exitStatus);
  FixedText endText;
  // On a good run the last success becomes this run's end; endText holds those digits and must
  // outlive renderMetrics, since m.lastSuccess only views its buffer. Otherwise the value carried
  // from the previous file stays.
  if (goodRun(exitStatus, m.seriesFailed, r.figures.series, r.maxFailedPct)) {
    appendMillisAsSeconds(endText, m.endUnixMs);
    m.lastSuccess = std::string_view(endText.buf, endText.len);
  }
  FixedText text;
  renderMetrics(text, m);
  return replaceFile(r.metricsPath.c_str(), r.metricsTemp.c_str(), text);
}

// The figures shared by the lines of a stop and of the end.
void appendRunFigures(FixedText& t, const RunReport& r, int64_t exitStatus) {
  const RunFigures& f = r.figures;
  appendText(t, " exit_status=");
  appendInt(t, exitStatus);
  appendText(t, " series_done=");
  appendInt(t, f.seriesDone);
  appendText(t, " series=");
  appendInt(t, f.series);
  appendText(t, " failed=");
  appendInt(t, f.failed);
  appendText(t, " requests=");
  appendInt(t, f.requests.sent);
  appendText(t, " rate_limited=");
  appendInt(t, f.requests.rateLimited);
  appendText(t, " trades=");
  appendInt(t, f.trades);
  if (f.storeUsed) {
    appendText(t, " candles_from_store=");
    appendInt(t, f.candlesFromStore);
    appendText(t, " candles_from_exchange=");
    appendInt(t, f.candlesFromExchange);
  }
  appendText(t, " elapsed_s=");
  // Elapsed time is measured on the monotonic clock from the log's start, like the metrics'
  // duration.
  appendTenthsOfSeconds(t, monotonicMillis() - r.log.startMs);
}

// The stop hook: the line of the stop, and the metrics file. Runs in the
// signal's handler.
void reportStop(int sig, void* context) {
  // context is the RunReport that startReport gave to setStopHook, which stays at one address for
  // the whole run.
  const RunReport& r = *static_cast<const RunReport*>(context);
  // The shell's status for a signal: SIGINT, 2, gives 130 and SIGTERM, 15, gives 143.
  const int64_t status = 128 + sig;
  if (!r.metricsPath.empty()) {
    // The metrics file goes first, then the stop line; the error prefix and the resume hint come
    // prebuilt from startReport, so the handler builds no std::string of its own.
    if (const int err = writeMetrics(r, status); err != 0) {
      FixedText line;
      appendText(line, r.stopWriteErr);
      appendText(line, "errno ");
      appendInt(line, err);
      writeLineTo(STDERR_FILENO, line);
    }
  }
  if (!r.log.on) return;
  FixedText line;
  appendText(line, "event=stopped signal=");
  appendText(line, sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "other");
  appendRunFigures(line, r, status);
  appendText(line, " resume=");
  appendText(line, r.resumeHint);
  writeLogLine(r.log, line);
}

std::string readPrevious(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable previous file gives "", which lastSuccessIn reads as no last success.
  if (!in) return "";
  std::string text;
  text.resize(kPreviousFileCap);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Shrinks the 1 MiB buffer to the bytes actually read.
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

std::string directoryOf(const std::string& path) {
  // The directory keeps its trailing slash: "out/run.prom" gives "out/", and a bare "run.prom"
  // gives "".
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return path.substr(0, slash + 1);
}

}  // namespace

ReportSettings parseReportSettings(const char* progress, const char* metrics,
                                   const char* maxFailedPct) {
  ReportSettings s;
  const std::string_view p = progress != nullptr ? progress : "";
  // Unset or empty CORVANE_PROGRESS means no lines; any value other than "lines" is an error and
  // returns before CORVANE_METRICS is read.
  if (p == "lines") {
    s.lines = true;
  } else if (!p.empty()) {
    s.err = "invalid CORVANE_PROGRESS " + quoteOptionValue(p) + ": want lines, or unset";
    return s;
  }
  s.metricsPath = metrics != nullptr ? metrics : "";
  // Without a metrics file CORVANE_MAX_FAILED_PCT is never looked at, so even an invalid value
  // there passes.
  if (s.metricsPath.empty()) return s;
  const std::string_view pct =
      maxFailedPct != nullptr && *maxFailedPct != '\0' ? maxFailedPct : "10";
  if (!isPercentage(pct)) {
    s.err = "invalid CORVANE_MAX_FAILED_PCT " + quoteOptionValue(pct) +
            ": want a percentage of the series, for example 10 or 2.5";
    return s;
  }
  // The text was already checked by isPercentage, so the result of from_chars is not inspected:
  // "2.5" gives 2.5.
  std::from_chars(pct.data(), pct.data() + pct.size(), s.maxFailedPct);
  return s;
}

ReportSettings reportSettingsFromEnvironment() {
  return parseReportSettings(std::getenv("CORVANE_PROGRESS"), std::getenv("CORVANE_METRICS"),
                             std::getenv("CORVANE_MAX_FAILED_PCT"));
}

void renderMetrics(FixedText& t, const MetricsFigures& m) {
  secondsMetric(t, m, "corvane_run_start_timestamp_seconds",
                "When the run started, in Unix time.", m.startUnixMs);
  secondsMetric(t, m, "corvane_run_end_timestamp_seconds",
                "When the run ended (completed, failed or stopped), in Unix time.", m.endUnixMs);
  secondsMetric(t, m, "corvane_run_duration_seconds", "How long the run took.", m.durationMs);
  intMetric(t, m, "corvane_run_symbols", "Symbols of the run's shard.", m.symbols);
  intMetric(t, m, "corvane_run_candles_per_series",
            "Candles asked for per series (CORVANE_CANDLES).", m.candles);
  intMetric(t, m, "corvane_run_series_ok", "Series swept, each with its result lines.",
            m.seriesOk);
  intMetric(t, m, "corvane_run_series_failed",
            "Series that failed for good, each with an error line.", m.seriesFailed);
  intMetric(t, m, "corvane_run_requests",
            "Candle requests sent to the exchange, one per page of a series (redirect hops "
            "and resends included).",
            m.requests);
  intMetric(t, m, "corvane_run_rate_limited_answers",
            "Answers of the exchange saying its rate limit was hit (HTTP 429 or code 50011).",
            m.rateLimited);
  intMetric(t, m, "corvane_run_trades", "Trades of the run's backtests.", m.trades);
  // The two store counts appear only for runs with a candle store.
  if (m.storeUsed) {
    intMetric(t, m, "corvane_run_candles_from_store",
              "Candles of the series' pages taken from the candle store (CORVANE_STORE).",
              m.candlesFromStore);
    intMetric(t, m, "corvane_run_candles_from_exchange",
              "Candles of the series' pages taken from the exchange's answers, with a candle store.",
              m.candlesFromExchange);
  }
  intMetric(t, m, "corvane_run_exit_status",
            "The run's exit status (128 + the signal's number when stopped by one).",
            m.exitStatus);
  appendHead(t, kLastSuccessMetric,
             "When the last good run ended (exit status 0, failed series within "
             "CORVANE_MAX_FAILED_PCT), in Unix time; 0 when none is known.");
  appendLabels(t, m);
  // An empty carried value is written as 0, the value meaning no known good run.
  appendText(t, m.lastSuccess.empty() ? std::string_view("0") : m.lastSuccess);
  appendText(t, "\n");
}

bool goodRun(int64_t exitStatus, int64_t failed, int64_t series, double maxFailedPct) {
  // Compared by cross-multiplying, with no division, so zero series needs no special case: with 40
  // series at 10 percent, 4 failed gives 400 > 400, false, a good run; 5 failed gives 500 > 400,
  // not good.
  return exitStatus == 0 &&
         !(static_cast<double>(failed) * 100 > maxFailedPct * static_cast<double>(series));
}

std::string lastSuccessIn(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // Lines that do not start with the name, including the # HELP and # TYPE lines, are skipped.
    if (line.substr(0, kLastSuccessMetric.size()) != kLastSuccessMetric) continue;
    const std::string_view rest = line.substr(kLastSuccessMetric.size());
    // The name must be followed by labels or a space, so a longer metric name sharing this prefix
    // does not match.
    if (rest.empty() || (rest[0] != '{' && rest[0] != ' ')) continue;
    const size_t space = line.find_last_of(' ');
    const std::string_view value = line.substr(space + 1);
    // The value follows the line's last space; the first matching line decides, and a value that
    // is not a plain number gives "" without searching further.
    return isPlainNumber(value) ? std::string(value) : std::string();
  }
  return "";
}

int replaceFile(const char* path, const char* tempPath, const FixedText& text) {
  // A temporary file left behind earlier is truncated; the 0666 mode is narrowed by the umask.
  const int fd = ::open(tempPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  size_t off = 0;
  int err = 0;
  while (off < text.len && err == 0) {
    const ssize_t n = ::write(fd, text.buf + off, text.len - off);
    // A write interrupted by a signal is retried; a write of zero bytes counts as EIO so the loop
    // cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
    } else {
      off += static_cast<size_t>(n);
    }
  }
  // A failing close is an error too, unless a write already failed, whose errno is kept.
  if (::close(fd) != 0 && err == 0) err = errno;
  // The rename happens only when all the text was written and closed, so readers of path see
  // either the old file or the whole new one.
  if (err == 0 && ::rename(tempPath, path) != 0) err = errno;
  // On any failure the temporary file is removed and path is left as it was.
  if (err != 0) ::unlink(tempPath);
  return err;
}

void startReport(RunReport& r, const ReportSettings& s, int64_t shard, int64_t shards,
                 const std::string& archiveDir, const std::string& replayDir) {
  r.startUnixMs = unixMillis();
  r.log.startMs = monotonicMillis();
  r.log.sweepStartMs = r.log.startMs;
  r.log.on = s.lines;
  r.log.figures = &r.figures;
  r.figures.shard = shard;
  r.figures.shards = shards;
  r.maxFailedPct = s.maxFailedPct;
  r.metricsPath = s.metricsPath;
  if (!r.metricsPath.empty()) {
    // The previous file's last success is read before this run replaces the file, so a run that is
    // not good can carry it over.
    const std::string last = lastSuccessIn(readPrevious(r.metricsPath));
    if (!last.empty()) std::snprintf(r.lastSuccess, sizeof r.lastSuccess, "%s", last.c_str());
    // Hidden, and not ending in .prom, so that the textfile collector
    // never reads it half written.
    const std::string dir = directoryOf(r.metricsPath);
    // For "out/run.prom" in process 1234 the temporary file is "out/.run.prom.1234.tmp", in the
    // same directory as the target so that rename can replace it.
    r.metricsTemp = dir + "." + r.metricsPath.substr(dir.size()) + "." +
                    std::to_string(::getpid()) + ".tmp";
    // reportStop appends "errno N" to this prefix; it is built here because the handler builds no
    // strings.
    r.stopWriteErr = "write " + r.metricsPath + ": not written while stopping, ";
  }
  if (!archiveDir.empty()) {
    r.resumeHint = logValue("run the same command again with CORVANE_ARCHIVE=" + archiveDir);
  } else if (!replayDir.empty()) {
    r.resumeHint = logValue("run the same command again: a replay starts from the beginning");
  } else {
    r.resumeHint = logValue("run the same command again: without CORVANE_ARCHIVE it starts afresh");
  }
  // The hook is set only when a stop has a log line or a metrics file to write.
  if (r.log.on || !r.metricsPath.empty()) setStopHook(reportStop, &r);
}

void noteSweep(RunReport& r, const SweepConfig& cfg) {
  RunFigures& f = r.figures;
  // The sweep's own shard and shards replace those given to startReport, since a replay sets its
  // own.
  f.shard = cfg.shard;
  f.shards = cfg.shards;
  f.symbols = static_cast<int64_t>(cfg.symbols.size());
  // Each symbol is swept once per interval: 20 symbols and 3 intervals give 60 series.
  f.series = static_cast<int64_t>(cfg.symbols.size() * intervals.size());
  f.candles = cfg.candles;
  f.storeUsed = cfg.store != nullptr;
}

void logRunStart(RunReport& r, const SweepConfig& cfg) {
  const RunFigures& f = r.figures;
  if (!r.log.on) return;
  std::string line = "event=start run_at=" + logValue(cfg.runAt) + " host=" + logValue(cfg.host) +
                     " shard=" + std::to_string(cfg.shard) + " shards=" +
                     std::to_string(cfg.shards) + " symbols=" + std::to_string(f.symbols) +
                     " series=" + std::to_string(f.series) +
                     " candles=" + std::to_string(cfg.candles);
  if (cfg.replay != nullptr) {
    line += " mode=replay replay=" + logValue(cfg.replay->reader.dir);
  } else {
    if (cfg.rate > 0) {
      char rate[32];
      // %g keeps the rate short: 2.5 prints as 2.5 and 10 as 10.
      std::snprintf(rate, sizeof rate, "%g", cfg.rate);
      line += " mode=concurrent rate=" + std::string(rate);
    } else {
      line += " mode=serial";
    }
    if (cfg.archive != nullptr) line += " archive=" + logValue(cfg.archive->dir);
  }
  if (cfg.resume != nullptr) {
    int64_t resumed = 0;
    // resumed counts the series marked as already archived.
    for (bool held : cfg.resume->archived) resumed += held ? 1 : 0;
    line += " resumed=" + std::to_string(resumed);
  }
  line += " out=" + logValue(cfg.out);
  if (!cfg.tradesOut.empty()) line += " trades_out=" + logValue(cfg.tradesOut);
  writeLogLine(r.log, line);
}

int finishReport(RunReport& r, int status) {
  // With neither a log nor a metrics file, the status passes through untouched.
  if (!r.log.on && r.metricsPath.empty()) return status;
  // The run is over: a signal now would only race this end.
  ignoreStopSignals();
  // Clearing the hook after the signals are ignored leaves no handler that could write the metrics
  // file alongside the write below.
  setStopHook(nullptr, nullptr);
  if (!r.metricsPath.empty()) {
    if (const int err = writeMetrics(r, status); err != 0) {
      std::fprintf(stderr, "write %s: %s\n", r.metricsPath.c_str(), errnoReason(err).c_str());
      // A failed metrics write turns a success into status 1 but leaves a failing status as it
      // was.
      if (status == 0) status = 1;
    }
  }
  if (r.log.on) {
    FixedText line;
    appendText(line, "event=end");
    // The end line shows the status as possibly changed by a failed metrics write.
    appendRunFigures(line, r, status);
    writeLogLine(r.log, line);
  }
  return status;
}

}  // namespace corvane
