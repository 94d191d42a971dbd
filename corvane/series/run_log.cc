// The key=value lines of a run for its log, and their timer: see run_log.h.

#include "run_log.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace corvane {

namespace {

constexpr int64_t kProgressSteps = 20;  // one line per 5 %

// A failed clock read returns 0 instead of an error. The sub-millisecond part is dropped, so 5 s
// plus 999999999 ns reads as 5999 ms.
int64_t clockMillis(clockid_t clock) {
  struct timespec ts;
  if (clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool needsQuotes(std::string_view v) {
  // An empty value is quoted, so it still shows as a value after its '='.
  if (v.empty()) return true;
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    // Every byte up to and including space is caught here, along with DEL, '"', '=' and '\'. Bytes
    // 0x80 and up pass unquoted, so UTF-8 text is written as it is.
    if (c <= ' ' || c == 0x7F || c == '"' || c == '=' || c == '\\') return true;
  }
  return false;
}

}  // namespace

void appendText(FixedText& t, std::string_view s) {
  size_t n = s.size();
  // Only the remaining capacity is copied, so len never exceeds kCapacity. Once the buffer is
  // full, every later append adds nothing and sets overflowed again.
  if (n > FixedText::kCapacity - t.len) {
    n = FixedText::kCapacity - t.len;
    t.overflowed = true;
  }
  // The copy is a plain loop with no library call, so it can run inside a signal handler.
  for (size_t i = 0; i < n; i++) t.buf[t.len + i] = s[i];
  t.len += n;
}

void appendInt(FixedText& t, int64_t v) {
  char digits[24];
  size_t n = 0;
  // Negated digit by digit, so that INT64_MIN needs no special case.
  const bool negative = v < 0;
  do {
    // C++ division truncates toward zero, so d is never positive for a negative v. For -47: d is
    // -7, giving '7', then v is -4, giving '4', and the reversed "74-" reads "-47".
    const int64_t d = v % 10;
    digits[n++] = static_cast<char>('0' + (negative ? -d : d));
    v /= 10;
  } while (v != 0);
  if (negative) digits[n++] = '-';
  char out[24];
  for (size_t i = 0; i < n; i++) out[i] = digits[n - 1 - i];
  appendText(t, std::string_view(out, n));
}

void appendMillisAsSeconds(FixedText& t, int64_t ms) {
  if (ms < 0) {
    appendText(t, "-");
    ms = -ms;
  }
  // For -500 the '-' is written first and ms becomes 500, giving "-0.500". For 12045 the result is
  // "12.045".
  appendInt(t, ms / 1000);
  const char frac[4] = {'.', static_cast<char>('0' + ms / 100 % 10),
                        static_cast<char>('0' + ms / 10 % 10), static_cast<char>('0' + ms % 10)};
  appendText(t, std::string_view(frac, 4));
}

void appendTenthsOfSeconds(FixedText& t, int64_t ms) {
  if (ms < 0) ms = 0;
  appendInt(t, ms / 1000);
  // The tenth is truncated, not rounded: 12099 ms gives "12.0".
  const char frac[2] = {'.', static_cast<char>('0' + ms / 100 % 10)};
  appendText(t, std::string_view(frac, 2));
}

std::string logValue(std::string_view v) {
  if (!needsQuotes(v)) return std::string(v);
  std::string out = "\"";
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

int64_t monotonicMillis() { return clockMillis(CLOCK_MONOTONIC); }

int64_t unixMillis() { return clockMillis(CLOCK_REALTIME); }

namespace {

// The civil date of a day count since 1970-01-01 (proleptic Gregorian),
// without the C library (gmtime_r is not for a signal handler).
void civilFromDays(int64_t days, int64_t& year, int64_t& month, int64_t& day) {
  // The epoch is shifted to 0000-03-01 so that a leap day falls at the end of its year. An era is
  // 400 years, or 146097 days. Trace for day 0: doe 135080, yoe 369, doy 306, mp 10, day 1, month
  // 1, year 369 + 1600 + 1 = 1970.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so mp 10 and 11 are January and February of the following year,
  // which is why year adds 1 when month <= 2.
  month = mp < 10 ? mp + 3 : mp - 9;
  year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

void appendPadded(FixedText& t, int64_t v, int width) {
  char digits[8];
  // Exactly width digits are written, zero-padded, and higher digits are dropped; width must not
  // exceed 8. Month 3 at width 2 gives "03".
  for (int i = width - 1; i >= 0; i--) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  appendText(t, std::string_view(digits, static_cast<size_t>(width)));
}

}  // namespace

void appendUtcTime(FixedText& t, int64_t unixMs) {
  // Clamping negative times to the epoch keeps every division and remainder below non-negative.
  // For example, 86401500 ms gives 1970-01-02T00:00:01.500Z.
  if (unixMs < 0) unixMs = 0;
  const int64_t secs = unixMs / 1000;
  int64_t year = 0, month = 0, day = 0;
  civilFromDays(secs / 86400, year, month, day);
  const int64_t daySecs = secs % 86400;
  appendPadded(t, year, 4);
  appendText(t, "-");
  appendPadded(t, month, 2);
  appendText(t, "-");
  appendPadded(t, day, 2);
  appendText(t, "T");
  appendPadded(t, daySecs / 3600, 2);
  appendText(t, ":");
  appendPadded(t, daySecs / 60 % 60, 2);
  appendText(t, ":");
  appendPadded(t, daySecs % 60, 2);
  appendText(t, ".");
  appendPadded(t, unixMs % 1000, 3);
  appendText(t, "Z");
}

void appendEventHead(FixedText& t, std::string_view event, int64_t unixMs) {
  appendText(t, "event=");
  appendText(t, event);
  appendText(t, " time=");
  appendUtcTime(t, unixMs);
}

std::string eventHead(std::string_view event) {
  FixedText t;
  appendEventHead(t, event, unixMillis());
  return std::string(t.buf, t.len);
}

void progressLine(FixedText& t, const RunFigures& f, int64_t unixMs, int64_t nowMs,
                  int64_t elapsedFromMs, int64_t sweepFromMs) {
  const int64_t done = f.seriesDone.load();
  const int64_t total = f.series.load();
  const int64_t taken = f.resumedTaken.load();
  // Downloaded so far and still to download; a series taken from the
  // archive before its commit may briefly make the first negative.
  const int64_t downloaded = done - taken;
  const int64_t toDownload = total - done - (f.resumed.load() - taken);
  appendEventHead(t, "progress", unixMs);
  appendText(t, " series_done=");
  appendInt(t, done);
  appendText(t, " series=");
  appendInt(t, total);
  appendText(t, " percent=");
  // With no series, 100 percent is shown rather than dividing by zero.
  appendInt(t, total > 0 ? done * 100 / total : 100);
  appendText(t, " failed=");
  appendInt(t, f.failed.load());
  appendText(t, " requests=");
  appendInt(t, f.requests.sent.load());
  appendText(t, " elapsed_s=");
  appendTenthsOfSeconds(t, nowMs - elapsedFromMs);
  if (downloaded > 0 && total >= done) {
    // The pace so far, in whole seconds: (now - start) / downloaded x (left).
    const int64_t sweepMs = nowMs - sweepFromMs;
    const int64_t left = toDownload > 0 ? toDownload : 0;
    // Worked example: 60000 ms for 15 series with 65 left gives 260000 ms. Adding 500 before
    // dividing rounds this to the nearest second, 260.
    const int64_t leftMs = static_cast<int64_t>(static_cast<double>(sweepMs) /
                                                static_cast<double>(downloaded) *
                                                static_cast<double>(left));
    appendText(t, " left_s=");
    appendInt(t, (leftMs + 500) / 1000);
  }
}

void writeLogLine(const RunLog& log, const FixedText& line) {
  if (log.on) writeLineTo(log.fd, line);
}

void writeLineTo(int fd, const FixedText& line) {
  // The buffer has one byte more than the capacity, so the line feed fits even after a full line.
  char buf[FixedText::kCapacity + 1];
  for (size_t i = 0; i < line.len; i++) buf[i] = line.buf[i];
  buf[line.len] = '\n';
  size_t off = 0;
  const size_t size = line.len + 1;
  while (off < size) {
    const ssize_t n = ::write(fd, buf + off, size - off);
    // An interrupted write is retried, and a partial write resumes from off.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the log is a courtesy: it never fails the run
    off += static_cast<size_t>(n);
  }
}

void writeLogLine(const RunLog& log, std::string_view line) {
  if (!log.on) return;
  std::string text(line);
  text.push_back('\n');
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(log.fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void logProgress(RunLog& log) {
  if (!log.on) return;
  const int64_t now = monotonicMillis();
  FixedText line;
  progressLine(line, *log.figures, unixMillis(), now, log.startMs, log.sweepStartMs);
  // lastProgressMs is set before the write. Since the timer computes its next deadline from it, a
  // line written by a commit also delays the next timer line.
  log.lastProgressMs = now;
  writeLogLine(log, line);
}

namespace {

void runTimer(RunLog& log, std::chrono::milliseconds interval) {
  std::unique_lock<std::mutex> lock(log.mu);
  // mu is held except while waiting, so stopping is never missed between this check and the wait.
  while (!log.stopping) {
    const int64_t due = log.lastProgressMs.load() + interval.count();
    const int64_t now = monotonicMillis();
    // After writing a line, the loop goes round again and computes due as now plus interval.
    // Spurious or early wakes just recompute the deadline. With interval 30 s, a last line at 10 s
    // and now at 25 s, the wait is 15 s.
    if (now >= due) {
      logProgress(log);
      continue;
    }
    log.wake.wait_for(lock, std::chrono::milliseconds(due - now));
  }
}

}  // namespace

void startProgressTimer(RunLog& log, std::chrono::milliseconds interval) {
  // Both starts are recorded even when the log is off.
  log.sweepStartMs = monotonicMillis();
  log.lastProgressMs = log.sweepStartMs;
  if (!log.on) return;
  log.stopping = false;
  // The thread starts with the stop signals blocked, as the creator's mask
  // is inherited.
  sigset_t stopSignals, before;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // If blocking fails, the thread still starts, but with the caller's mask.
  const bool blocked = pthread_sigmask(SIG_BLOCK, &stopSignals, &before) == 0;
  // log is captured by reference, so stopProgressTimer must run before log is destroyed.
  log.timer = std::thread([&log, interval] { runTimer(log, interval); });
  if (blocked) pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void stopProgressTimer(RunLog& log) {
  // Without a timer (log off), or after an earlier stop has joined it, this returns at once.
  if (!log.timer.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(log.mu);
    log.stopping = true;
  }
  log.wake.notify_all();
  log.timer.join();
}

bool passesProgressStep(int64_t done, int64_t total) {
  if (total <= 0 || done <= 0 || done > total) return false;
  // A step is passed when done crosses into a higher integer twentieth. With total 40, done 2
  // gives 1 against 0 and logs, while done 3 gives 1 against 1 and does not. With fewer than 20
  // series, every commit logs.
  return done * kProgressSteps / total > (done - 1) * kProgressSteps / total;
}

void logSeriesCommitted(RunLog& log, std::string_view symbol, std::string_view interval,
                        std::string_view err) {
  if (!log.on) return;
  if (!err.empty()) {
    writeLogLine(log, eventHead("series_failed") + " symbol=" + logValue(symbol) +
                          " interval=" + logValue(interval) + " error=" + logValue(err));
  }
  // This reads seriesDone from the figures, so it relies on commitSeries having updated them
  // first.
  if (passesProgressStep(log.figures->seriesDone.load(), log.figures->series.load())) {
    logProgress(log);
  }
}

}  // namespace corvane
