// What a run tells a log while it goes on ($CORVANE_PROGRESS=lines): plain
// key=value lines on standard error, one event a line, for journald,
// `kubectl logs` and log shippers, and the figures they are drawn from.
//
// Every line starts with its event ("event=start", "event=resuming",
// "event=progress", "event=series_failed", "event=stopped", "event=end"),
// then the wall-clock time it was written ("time=2026-12-18T01:22:02.713Z",
// UTC, milliseconds: a log file has no other), and holds key=value pairs
// separated by one space. A value that is empty or holds a space, a
// '"', a '=', a '\' or a control character is quoted: between double
// quotes, with '"' and '\' escaped by a backslash, and line feed, carriage
// return and tab written \n, \r and \t, other controls \u00XX. Each line
// goes to the file in one write.
//
// The figures are atomics: the thread that commits series, the one that
// sends requests, the timer of the progress lines and a stop signal's
// handler read them at any time. The line of a stop is built in a fixed
// buffer (FixedText), without allocating, so that the handler may write it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "exchange.h"

namespace corvane {

// A run's figures so far.
struct RunFigures {
  std::atomic<int64_t> shard{0};
  std::atomic<int64_t> shards{1};
  std::atomic<int64_t> symbols{0};
  std::atomic<int64_t> series{0};      // series of the sweep (symbols x intervals)
  std::atomic<int64_t> candles{300};   // candles per series asked for (CORVANE_CANDLES)
  std::atomic<int64_t> seriesDone{0};  // committed, failed ones included
  std::atomic<int64_t> failed{0};
  std::atomic<int64_t> trades{0};
  // Series of a resumed run: held by its archive at the start, and taken
  // from there so far; the time left is that of the series downloaded.
  std::atomic<int64_t> resumed{0};
  std::atomic<int64_t> resumedTaken{0};
  // The newest open time among the series committed, ms (0: none yet).
  std::atomic<int64_t> newestCandleMs{0};
  RequestCounts requests;
  // With a candle store (CORVANE_STORE): whether one is used, and the
  // candles of the series' pages that came from it and from the exchange.
  std::atomic<bool> storeUsed{false};
  std::atomic<int64_t> candlesFromStore{0};
  std::atomic<int64_t> candlesFromExchange{0};
};

// Text built in a buffer of fixed size, for a signal handler: appending
// neither allocates nor calls anything unsafe there. What does not fit is
// cut off (and overflowed says so).
struct FixedText {
  static constexpr size_t kCapacity = 8192;
  char buf[kCapacity];
  size_t len = 0;
  bool overflowed = false;
};

void appendText(FixedText& t, std::string_view s);
void appendInt(FixedText& t, int64_t v);
// ms as seconds with three decimals ("12.045"; "-0.500").
void appendMillisAsSeconds(FixedText& t, int64_t ms);
// ms as seconds with one decimal, rounded down ("12.0").
void appendTenthsOfSeconds(FixedText& t, int64_t ms);

// A log value, quoted when it must be (see above).
std::string logValue(std::string_view v);

// The clocks, read as a signal handler may: milliseconds of the monotonic
// clock, and of Unix time.
int64_t monotonicMillis();
int64_t unixMillis();

// Unix time in ms as UTC with milliseconds ("2026-12-18T01:22:02.713Z").
void appendUtcTime(FixedText& t, int64_t unixMs);

// The head of every log line: "event=<event> time=<unixMs as UTC>".
void appendEventHead(FixedText& t, std::string_view event, int64_t unixMs);
std::string eventHead(std::string_view event);  // at the time of the call

// The line of a progress event written at unixMs, without its line feed:
// series done of series, failed, requests, elapsed seconds (since
// elapsedFromMs) and the time left, estimated from the pace of the series
// downloaded since sweepFromMs (series taken from a stopped run's archive
// count neither in the pace nor in what is left; left out before the first
// series is downloaded).
void progressLine(FixedText& t, const RunFigures& f, int64_t unixMs, int64_t nowMs,
                  int64_t elapsedFromMs, int64_t sweepFromMs);

// The progress lines of a run: one each time the series done pass a
// multiple of 5 % of the series, and one whenever interval passed without
// any, from a timer thread of their own, so that a run stalled on a request
// still shows in its log.
struct RunLog {
  bool on = false;
  int fd = 2;                 // standard error
  const RunFigures* figures = nullptr;
  int64_t startMs = 0;        // the run's start (monotonic), for "elapsed_s"
  int64_t sweepStartMs = 0;   // the first series' start, for "left_s"
  std::atomic<int64_t> lastProgressMs{0};

  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;
  std::thread timer;
};

// Writes line and a line feed to fd in one write. Safe in a signal handler.
void writeLineTo(int fd, const FixedText& line);

// Writes line and a line feed to the log's file in one write (nothing
// when the log is off). Safe in a signal handler.
void writeLogLine(const RunLog& log, const FixedText& line);
void writeLogLine(const RunLog& log, std::string_view line);

// Writes a progress line now.
void logProgress(RunLog& log);

// The sweep begins: takes note of its start and starts the timer, which
// writes a progress line whenever interval passes without one. The timer's
// thread never takes SIGINT or SIGTERM (their handler must run on the
// thread that writes the outputs).
void startProgressTimer(RunLog& log, std::chrono::milliseconds interval);

// Stops the timer and waits for its thread.
void stopProgressTimer(RunLog& log);

// A series was committed (the figures already count it): its line when it
// failed for good (symbol, interval, the error of its error line), then a
// progress line when it completes another 5 % of the series.
void logSeriesCommitted(RunLog& log, std::string_view symbol, std::string_view interval,
                        std::string_view err);

// Whether committing series number done (1-based) of total passes a
// multiple of 5 % of total.
bool passesProgressStep(int64_t done, int64_t total);

}  // namespace corvane
