// The status line a sweep shows on a terminal: symbols done, the current
// symbol and interval, failed series, elapsed time and an estimate of the
// time left. It is drawn on standard error only when that is a terminal and
// is rewritten in place; otherwise nothing is ever written.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct Progress {
  int fd = -1;            // the terminal, or -1 when the line is off
  int64_t symbols = 0;    // symbols in the universe
  int64_t intervals = 0;  // intervals per symbol
  std::chrono::steady_clock::time_point start;
  bool drawn = false;
};

// A line on standard error when it is a terminal, else a Progress that
// draws nothing.
Progress startProgress(int64_t symbols, int64_t intervals);

// Shows that series number seriesDone (0-based: how many series are
// finished) is starting for symbol at interval, with failed series so far.
void showProgress(Progress& p, int64_t seriesDone, std::string_view symbol,
                  std::string_view interval, int64_t failed);

// Removes the line, leaving the cursor at the start of an empty line.
void clearProgress(Progress& p);

// The text of the line, without terminal controls; exposed for tests.
// elapsedSec is the time since the start; width is the terminal's width
// (the text is cut to width - 1 characters so it never wraps).
std::string progressText(int64_t seriesDone, int64_t symbols, int64_t intervals,
                         std::string_view symbol, std::string_view interval, int64_t failed,
                         double elapsedSec, int width);

}  // namespace corvane
