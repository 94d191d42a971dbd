// The sweep's log lines and metrics file: see log_and_metrics.h.

#include "log_and_metrics.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "archive_run.h"
#include "atomic_replace.h"
#include "flags.h"
#include "records.h"
#include "schema.h"
#include "stop_signals.h"

namespace corvane {

namespace {

// These are the two sample names that are carried from one write of the metrics file to the next.
// sampleValue looks for them when the old file is read, and renderMetrics writes them under the
// same names.
constexpr std::string_view kLastSuccessMetric = "corvane_last_success_timestamp_seconds";
constexpr std::string_view kNewestCandleMetric = "corvane_newest_candle_timestamp_seconds";
// Longer lines of a previous file hold none of its samples.
constexpr size_t kLineCap = 512;

// The percentage syntax of deploy/check-shard.sh: digits with at most one
// point between digits ("10", "2.5").
bool isPercentage(std::string_view v) {
  // Rejects an empty value and a leading or trailing point. "10" and "2.5" pass; ".5", "5." and ""
  // fail.
  if (v.empty() || v.front() == '.' || v.back() == '.') return false;
  int points = 0;
  for (char c : v) {
    if (c == '.') {
      points++;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  // Only digits and points get this far, so "1.2.3" and "1..2" are refused here by their point
  // count.
  return points <= 1;
}

// A decimal number that fits a SecondsText ("1797557233.497", "1.8e9",
// "-0"); its value in *out. Read digit by digit rather than by the library,
// whose parsers are not all for a signal handler; close enough to order
// times (15 significant digits).
bool plainNumber(std::string_view v, double* out) {
  // The length bound leaves room for the terminating NUL, which keepLater writes when it copies an
  // accepted value into SecondsText::text.
  if (v.empty() || v.size() >= sizeof(SecondsText::text)) return false;
  size_t i = 0;
  const bool negative = v[i] == '-';
  if (v[i] == '-' || v[i] == '+') i++;
  double mantissa = 0;
  int scale = 0, digits = 0;
  // Fraction digits go into the same mantissa and lower scale by one each. For "1797557233.497"
  // the mantissa is 1797557233497 and the scale is -3.
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; i++, digits++) {
    mantissa = mantissa * 10 + (v[i] - '0');
  }
  if (i < v.size() && v[i] == '.') {
    for (i++; i < v.size() && v[i] >= '0' && v[i] <= '9'; i++, digits++, scale--) {
      mantissa = mantissa * 10 + (v[i] - '0');
    }
  }
  // Refuses a sign or point with no digits, such as "-", "." or "e5".
  if (digits == 0) return false;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    i++;
    const bool negativeExp = i < v.size() && v[i] == '-';
    if (i < v.size() && (v[i] == '-' || v[i] == '+')) i++;
    int exp = 0, expDigits = 0;
    // Digit reading stops once exp reaches 400. Any exponent digits left over then fail the
    // end-of-text check, so the int cannot overflow. A value like "1e399" is read but becomes
    // infinite and is refused below.
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9' && exp < 400; i++, expDigits++) {
      exp = exp * 10 + (v[i] - '0');
    }
    if (expDigits == 0) return false;
    scale += negativeExp ? -exp : exp;
  }
  if (i != v.size()) return false;
  double value = mantissa;
  // Applies the exponent by repeated multiply or divide. For "1.8e9" the mantissa is 18 and the
  // scale is -1+9=8, giving 1.8e9.
  for (; scale > 0; scale--) value *= 10;
  for (; scale < 0; scale++) value /= 10;
  if (!std::isfinite(value)) return false;
  *out = negative ? -value : value;
  return true;
}

// Writes {shard="0",shards="1"} and a space, so the value can follow directly.
void appendLabels(FixedText& t, const MetricsFigures& m) {
  appendText(t, "{shard=\"");
  appendInt(t, m.shard);
  appendText(t, "\",shards=\"");
  appendInt(t, m.shards);
  appendText(t, "\"} ");
}

// Writes the HELP and TYPE lines, then the bare sample name without a line feed. Each caller
// completes the sample line with labels, value and newline.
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

void textMetric(FixedText& t, const MetricsFigures& m, std::string_view name,
                std::string_view help, std::string_view value) {
  appendHead(t, name, help);
  appendLabels(t, m);
  // An empty carried time means none is known yet and is written as 0.
  appendText(t, value.empty() ? std::string_view("0") : value);
  appendText(t, "\n");
}

// The later times of a metrics file, as it stands.
struct CarriedTimes {
  SecondsText lastSuccess;
  SecondsText newestCandle;
};

// Each line is tried against both names. A line that matches neither gives an empty value, which
// keepLater ignores.
void noteLine(CarriedTimes& c, std::string_view line) {
  keepLater(c.lastSuccess, sampleValue(line, kLastSuccessMetric));
  keepLater(c.newestCandle, sampleValue(line, kNewestCandleMetric));
}

// Reads the times the file at path holds, line by line through buffers of
// fixed size. Safe in a signal handler. A file that cannot be read holds
// none.
CarriedTimes readCarriedTimes(const char* path) {
  // Starts with both times empty. An unopenable file, or one whose read fails, yields what was
  // read so far.
  CarriedTimes c;
  // O_NONBLOCK: a pipe put there meanwhile never blocks the run's end.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return c;
  char chunk[4096];
  // A line longer than kLineCap is flagged tooLong and then dropped whole at its line feed, so a
  // truncated prefix is never parsed.
  char line[kLineCap];
  size_t len = 0;
  bool tooLong = false;
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // An interrupted read is retried. Any other error or end of file ends the scan.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; i++) {
      if (chunk[i] == '\n') {
        if (!tooLong) noteLine(c, std::string_view(line, len));
        len = 0;
        tooLong = false;
      } else if (len < sizeof line) {
        line[len++] = chunk[i];
      } else {
        tooLong = true;
      }
    }
  }
  // Handles a last line without a line feed. After a final newline len is 0, and the empty line
  // matches nothing.
  if (!tooLong) noteLine(c, std::string_view(line, len));
  ::close(fd);
  return c;
}

// Holds an exclusive lock on dir while the metrics file in it is read and
// replaced, so that two runs writing one file take turns (each holds it for
// a read and a rename). Without a lock (a file system that has none, or a
// holder that has not let go within kLockWaitMs) the write goes on all the
// same.
constexpr int kLockWaitMs = 5000;

// Polls a non-blocking flock every 10 ms. After about 500 tries (kLockWaitMs) it gives up, and any
// error other than a busy lock or interruption ends the wait at once. In both cases the fd stays
// open unlocked and the write proceeds.
struct DirectoryLock {
  int fd = -1;
  explicit DirectoryLock(const char* dir) {
    fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    for (int waited = 0; ::flock(fd, LOCK_EX | LOCK_NB) != 0; waited += 10) {
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      if (waited >= kLockWaitMs) break;
      const struct timespec pause = {0, 10 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
  }
  ~DirectoryLock() {
    if (fd >= 0) ::close(fd);  // and so unlocked
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
};

// seriesOk is derived rather than counted: 120 series done with 3 failed gives 117. The duration
// uses the monotonic clock, while the end time uses wall-clock Unix time.
MetricsFigures figuresNow(const LogAndMetrics& r, int64_t exitStatus) {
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
  return m;
}

// Writes the metrics file: of the run going on, or of the run as it ends
// with exitStatus. 0, or the errno of what failed. Safe in a signal
// handler.
int writeMetrics(const LogAndMetrics& r, bool inProgress, int64_t exitStatus) {
  MetricsFigures m = figuresNow(r, exitStatus);
  m.inProgress = inProgress;
  // The lock is held from reading the old times until the replacement is renamed in. That way, a
  // concurrent run's later time is read before this run writes.
  const DirectoryLock lock(r.metricsDir.c_str());
  CarriedTimes carried = readCarriedTimes(r.metricsPath.c_str());
  // Only an ended, good run advances the last-success time. A start write (inProgress) never does.
  if (!inProgress && goodRun(exitStatus, m.seriesFailed, r.figures.series, r.maxFailedPct)) {
    FixedText end;
    appendMillisAsSeconds(end, m.endUnixMs);
    keepLater(carried.lastSuccess, std::string_view(end.buf, end.len));
  }
  // A value of 0 means no candle has been seen yet, so the carried newest time is left as it was.
  if (const int64_t newest = r.figures.newestCandleMs.load(); newest > 0) {
    FixedText candle;
    appendMillisAsSeconds(candle, newest);
    keepLater(carried.newestCandle, std::string_view(candle.buf, candle.len));
  }
  m.lastSuccess = carried.lastSuccess.text;
  m.newestCandle = carried.newestCandle.text;
  FixedText text;
  renderMetrics(text, m);
  // Returns the errno from the atomic replace; 0 means the file now holds the new text.
  return replaceFileAtomically(r.metricsPath.c_str(), text.buf, text.len).err;
}

// The figures shared by the lines of a stop and of the end.
void appendRunFigures(FixedText& t, const LogAndMetrics& r, int64_t exitStatus) {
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
  // Store counts appear only when a candle store was used, matching the metrics, which list them
  // under the same condition.
  if (f.storeUsed) {
    appendText(t, " candles_from_store=");
    appendInt(t, f.candlesFromStore);
    appendText(t, " candles_from_exchange=");
    appendInt(t, f.candlesFromExchange);
  }
  appendText(t, " elapsed_s=");
  appendTenthsOfSeconds(t, monotonicMillis() - r.log.startMs);
}

// The stop hook: the line of the stop, and the metrics file. Runs in the
// signal's handler.
void writeStopLogAndMetrics(int sig, void* context) {
  const LogAndMetrics& r = *static_cast<const LogAndMetrics*>(context);
  // The stop's exit status is 128 plus the signal number, for example 143 for SIGTERM.
  const int64_t status = 128 + sig;
  if (!r.metricsPath.empty()) {
    if (const int err = writeMetrics(r, false, status); err != 0) {
      FixedText line;
      // stopWriteErr was built by startLogAndMetrics. Inside the handler only fixed buffers are
      // filled, and the errno is printed as a number.
      appendText(line, r.stopWriteErr);
      appendText(line, "errno ");
      appendInt(line, err);
      writeLineTo(STDERR_FILENO, line);
    }
  }
  if (!r.log.on) return;
  FixedText line;
  appendEventHead(line, "stopped", unixMillis());
  appendText(line, " signal=");
  appendText(line, sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "other");
  appendRunFigures(line, r, status);
  appendText(line, " resume=");
  appendText(line, r.resumeHint);
  writeLogLine(r.log, line);
}

// For "out/m.prom" this gives "out", for "m.prom" it gives ".", and for "/m.prom" it gives "/".
std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string absolutePath(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(path, ec);
  // If the path cannot be made absolute, the path is returned as given.
  return ec ? path : abs.string();
}

// SIGINT and SIGTERM held back on this thread (restored by the destructor),
// so that no stop's handler runs while the start's metrics file is written
// under its directory's lock.
struct StopSignalsHeld {
  sigset_t before;
  bool held = false;
  StopSignalsHeld() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Blocks SIGINT and SIGTERM on this thread only. held records whether the mask changed, so the
    // destructor restores it only in that case.
    held = pthread_sigmask(SIG_BLOCK, &stop, &before) == 0;
  }
  ~StopSignalsHeld() {
    if (held) pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;
};

}  // namespace

LogAndMetricsSettings parseLogAndMetricsSettings(const char* progress, const char* metrics,
                                                 const char* maxFailedPct) {
  LogAndMetricsSettings s;
  const std::string_view p = progress != nullptr ? progress : "";
  // Only "lines", empty or unset are accepted; any other value is an error.
  if (p == "lines") {
    s.lines = true;
  } else if (!p.empty()) {
    s.err = "invalid CORVANE_PROGRESS " + quoteOptionValue(p) + ": want lines, or unset";
    return s;
  }
  s.metricsPath = metrics != nullptr ? metrics : "";
  // Without a metrics path, CORVANE_MAX_FAILED_PCT is not checked at all.
  if (s.metricsPath.empty()) return s;
  const std::string_view pct =
      maxFailedPct != nullptr && *maxFailedPct != '\0' ? maxFailedPct : "10";
  if (!isPercentage(pct)) {
    s.err = "invalid CORVANE_MAX_FAILED_PCT " + quoteOptionValue(pct) +
            ": want a percentage of the series, for example 10 or 2.5";
    return s;
  }
  // The text has already passed isPercentage, so from_chars reads all of it; "2.5" gives 2.5.
  std::from_chars(pct.data(), pct.data() + pct.size(), s.maxFailedPct);
  return s;
}

LogAndMetricsSettings logAndMetricsSettingsFromEnvironment() {
  return parseLogAndMetricsSettings(std::getenv("CORVANE_PROGRESS"),
                                    std::getenv("CORVANE_METRICS"),
                                    std::getenv("CORVANE_MAX_FAILED_PCT"));
}

void renderMetrics(FixedText& t, const MetricsFigures& m) {
  secondsMetric(t, m, "corvane_run_start_timestamp_seconds",
                "When the run started, in Unix time.", m.startUnixMs);
  // A file written while the run goes on holds only the start time, in_progress, and the two
  // carried times. The end figures appear once the run has ended.
  if (!m.inProgress) {
    secondsMetric(t, m, "corvane_run_end_timestamp_seconds",
                  "When the run ended (completed, failed or stopped), in Unix time.",
                  m.endUnixMs);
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
    if (m.storeUsed) {
      intMetric(t, m, "corvane_run_candles_from_store",
                "Candles of the series' pages taken from the candle store (CORVANE_STORE).",
                m.candlesFromStore);
      intMetric(t, m, "corvane_run_candles_from_exchange",
                "Candles of the series' pages taken from the exchange's answers, with a candle "
                "store.",
                m.candlesFromExchange);
    }
    intMetric(t, m, "corvane_run_exit_status",
              "The run's exit status (128 + the signal's number when stopped by one).",
              m.exitStatus);
  }
  intMetric(t, m, "corvane_run_in_progress",
            "1 while the run goes on (written at its start), 0 once it has ended.",
            m.inProgress ? 1 : 0);
  textMetric(t, m, kLastSuccessMetric,
             "When the last good run ended (exit status 0, failed series within "
             "CORVANE_MAX_FAILED_PCT), in Unix time; 0 when none is known.",
             m.lastSuccess);
  textMetric(t, m, kNewestCandleMetric,
             "The newest candle's open time among the series of the runs that wrote this "
             "file, in Unix time; 0 when none is known.",
             m.newestCandle);
}

// Compares failed×100 with pct×series instead of dividing, so 0 series needs no special case. With
// 120 series at 10%, 12 failures give 1200 > 1200, which is false, so the run is good; 13 failures
// make it bad.
bool goodRun(int64_t exitStatus, int64_t failed, int64_t series, double maxFailedPct) {
  return exitStatus == 0 &&
         !(static_cast<double>(failed) * 100 > maxFailedPct * static_cast<double>(series));
}

void keepLater(SecondsText& kept, std::string_view value) {
  double v = 0, current = 0;
  // An unreadable new value is ignored. An unreadable or empty kept value is always replaced.
  if (!plainNumber(value, &v)) return;
  // Only a strictly greater value replaces the kept one, so equal times keep the text first kept.
  if (plainNumber(kept.text, &current) && !(v > current)) return;
  // The copy fits because plainNumber refused any value as long as the buffer.
  for (size_t i = 0; i < value.size(); i++) kept.text[i] = value[i];
  kept.text[value.size()] = '\0';
}

std::string_view sampleValue(std::string_view line, std::string_view name) {
  // The name must be followed by '{' or whitespace. This keeps a longer metric sharing the prefix
  // from matching.
  if (line.substr(0, name.size()) != name) return "";
  size_t pos = name.size();
  if (pos < line.size() && line[pos] == '{') {
    // Label values are quoted and may hold '}' and escaped quotes.
    bool quoted = false;
    for (pos++; pos < line.size(); pos++) {
      const char c = line[pos];
      // Inside quotes, a backslash skips the next character, so an escaped quote does not end the
      // label value.
      if (quoted && c == '\\') {
        pos++;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (c == '}' && !quoted) {
        break;
      }
    }
    // Labels that are never closed give no value.
    if (pos >= line.size()) return "";
    pos++;
  }
  if (pos >= line.size() || (line[pos] != ' ' && line[pos] != '\t')) return "";
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) pos++;
  size_t end = pos;
  while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r') end++;
  const std::string_view value = line.substr(pos, end - pos);
  double ignored = 0;
  return plainNumber(value, &ignored) ? value : std::string_view();
}

// Runs the same line-by-line scan as a metrics-file read, but over text already in memory. It
// returns the latest readable last-success value, or an empty string when no line holds one.
std::string lastSuccessIn(std::string_view text) {
  SecondsText kept;
  kept.text[0] = '\0';
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    keepLater(kept, sampleValue(text.substr(pos, end - pos), kLastSuccessMetric));
    pos = end + 1;
  }
  return kept.text;
}

void startLogAndMetrics(LogAndMetrics& r, const LogAndMetricsSettings& s, int64_t shard,
                        int64_t shards, const std::string& archiveDir,
                        const std::string& replayDir) {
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
    r.metricsDir = directoryOf(r.metricsPath);
    // This text is built now, so the stop handler only has to copy it.
    r.stopWriteErr = "write " + r.metricsPath + ": not written while stopping, ";
  }
  // The resume hint depends on mode. A recording run names its archive as an absolute path, so the
  // hint still works from another directory.
  if (!archiveDir.empty()) {
    r.resumeHint = logValue("run the same command again with CORVANE_ARCHIVE=" +
                            absolutePath(archiveDir));
  } else if (!replayDir.empty()) {
    r.resumeHint = logValue("run the same command again: a replay starts from the beginning");
  } else {
    r.resumeHint = logValue("run the same command again: without CORVANE_ARCHIVE it starts afresh");
  }
  // With neither log lines nor a metrics file, no stop hook is set.
  if (!r.log.on && r.metricsPath.empty()) return;
  // Signals stay held until this function returns, after the hook is set. A stop that arrived
  // meanwhile is delivered then, with the hook in place.
  const StopSignalsHeld held;
  // The run in progress; a file that cannot be written now is said at the
  // end, when it is written again.
  if (!r.metricsPath.empty()) writeMetrics(r, true, 0);
  setStopHook(writeStopLogAndMetrics, &r);
}

void noteSweep(LogAndMetrics& r, const SweepConfig& cfg) {
  RunFigures& f = r.figures;
  f.shard = cfg.shard;
  f.shards = cfg.shards;
  f.symbols = static_cast<int64_t>(cfg.symbols.size());
  // Series count symbols times intervals, so 40 symbols over 3 intervals would give 120.
  f.series = static_cast<int64_t>(cfg.symbols.size() * intervals.size());
  f.candles = cfg.candles;
  f.storeUsed = cfg.store != nullptr;
  int64_t resumed = 0;
  if (cfg.resume != nullptr) {
    // Counts the series that the stopped run's archive already holds.
    for (bool held : cfg.resume->archived) resumed += held ? 1 : 0;
  }
  f.resumed = resumed;
}

void tellResuming(LogAndMetrics& r, const SweepConfig& cfg) {
  // Says nothing unless the run is both resuming and recording.
  if (cfg.resume == nullptr || cfg.archive == nullptr) return;
  int64_t archived = 0;
  for (bool held : cfg.resume->archived) archived += held ? 1 : 0;
  const int64_t series = static_cast<int64_t>(cfg.symbols.size() * intervals.size());
  if (r.log.on) {
    writeLogLine(r.log, eventHead("resuming") + " run_at=" + logValue(cfg.runAt) +
                            " archive=" + logValue(cfg.archive->dir) +
                            " archived=" + std::to_string(archived) +
                            " series=" + std::to_string(series));
    return;
  }
  std::string line = "resuming the run of " + cfg.runAt + " from " + cfg.archive->dir + ": " +
                     std::to_string(archived) + " of " + std::to_string(series) +
                     " series archived\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void tellMessages(LogAndMetrics& r, const std::vector<std::string>& messages) {
  for (const std::string& m : messages) {
    // With log lines on, messages are saved for the end line's error field. Otherwise each is
    // printed to standard error at once.
    if (r.log.on) {
      r.messages.push_back(m);
    } else {
      std::fprintf(stderr, "%s\n", m.c_str());
    }
  }
}

int failStart(LogAndMetrics& r, const std::string& message) {
  tellMessages(r, {message});
  // Status 2 is the exit status of a refused start.
  return 2;
}

void logRunStart(LogAndMetrics& r, const SweepConfig& cfg) {
  const RunFigures& f = r.figures;
  if (!r.log.on) return;
  std::string line = eventHead("start") + " run_at=" + logValue(cfg.runAt) +
                     " host=" + logValue(cfg.host) + " shard=" + std::to_string(cfg.shard) +
                     " shards=" + std::to_string(cfg.shards) +
                     " symbols=" + std::to_string(f.symbols) +
                     " series=" + std::to_string(f.series) +
                     " candles=" + std::to_string(cfg.candles);
  // A replay logs its archive directory. Only a live run logs its download mode, rate and
  // recording archive.
  if (cfg.replay != nullptr) {
    line += " mode=replay replay=" + logValue(cfg.replay->reader.dir);
  } else {
    if (cfg.rate > 0) {
      char rate[32];
      // %g prints the rate compactly, for example 2.5 or 1000.
      std::snprintf(rate, sizeof rate, "%g", cfg.rate);
      line += " mode=concurrent rate=" + std::string(rate);
    } else {
      line += " mode=serial";
    }
    if (cfg.archive != nullptr) line += " archive=" + logValue(cfg.archive->dir);
  }
  if (cfg.resume != nullptr) line += " resumed=" + std::to_string(f.resumed.load());
  line += " out=" + logValue(cfg.out);
  if (!cfg.tradesOut.empty()) line += " trades_out=" + logValue(cfg.tradesOut);
  writeLogLine(r.log, line);
}

int finishLogAndMetrics(LogAndMetrics& r, int status) {
  if (!r.log.on && r.metricsPath.empty()) return status;
  // The run is over: a signal now would only race this end.
  ignoreStopSignals();
  setStopHook(nullptr, nullptr);
  if (!r.metricsPath.empty()) {
    if (const int err = writeMetrics(r, false, status); err != 0) {
      tellMessages(r, {"write " + r.metricsPath + ": " + errnoReason(err)});
      // A failed metrics write turns a successful status into 1, but keeps any other status as it
      // is.
      if (status == 0) status = 1;
    }
  }
  if (r.log.on) {
    std::string errors;
    // The saved messages are joined with "; " into one error field of the end line.
    for (const std::string& m : r.messages) errors += (errors.empty() ? "" : "; ") + m;
    FixedText line;
    appendEventHead(line, "end", unixMillis());
    appendRunFigures(line, r, status);
    std::string text(line.buf, line.len);
    if (!errors.empty()) text += " error=" + logValue(errors);
    writeLogLine(r.log, text);
  }
  return status;
}

}  // namespace corvane
