// The series a concurrent download holds at once: admitted in grid order,
// finished in any order, handed on for writing strictly in grid order, each
// as soon as every earlier one has been handed on, and released once
// written.
//
// Promises: every series index from 0 to total - 1 is admitted once, handed
// on once and released once, in ascending order. A series counts as held
// from its admission until its release. No series is admitted while
// `capacity` are held or while the held series' bytes (finished results,
// also those handed on and not yet written, plus what the caller says is
// arriving) reach `byteLimit`, and no request but the earliest held
// series' may start then; the earliest series not yet released is always
// admitted and may always start, so that nothing waits for ever.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include "exchange.h"

namespace corvane {

struct HeldSeries {
  bool finished = false;
  CandlesResult got;
  size_t bytes = 0;  // of got, once finished
};

struct SeriesWindow {
  int64_t total = 0;      // series in the sweep
  size_t capacity = 1;    // series held at most
  size_t byteLimit = 0;   // bytes held before admissions and starts stop
  int64_t nextToAdmit = 0;
  int64_t nextToHandOn = 0;
  int64_t nextToRelease = 0;
  std::deque<HeldSeries> held;  // held[i] is series nextToHandOn + i
  std::deque<size_t> handedOn;  // bytes of series nextToRelease + i, handed on
  size_t heldBytes = 0;         // finished series held or handed on
};

SeriesWindow newSeriesWindow(int64_t total, size_t capacity, size_t byteLimit);

// The memory a result holds: its body, its candles and its error text.
size_t seriesBytes(const CandlesResult& got);

// Whether another series may be admitted while arriving bytes are on
// their way: some are left, and nothing is held or there is room.
bool windowMayAdmit(const SeriesWindow& w, size_t arriving);

// Whether a request of held series index may start while arriving bytes
// are on their way.
bool windowMayStart(const SeriesWindow& w, int64_t index, size_t arriving);

// Admits the next series in grid order and returns its index (the caller
// has checked windowMayAdmit).
int64_t windowAdmit(SeriesWindow& w);

// Stores the result of admitted series index. Returns false, storing
// nothing, for an index that is not held or already finished.
bool windowFinish(SeriesWindow& w, int64_t index, CandlesResult got);

// Hands the finished series at the head of the window to handOn, in
// ascending order, at most `most` of them; they stay held until released.
// Returns how many were handed on.
int64_t windowHandOnReady(SeriesWindow& w,
                          const std::function<void(int64_t index, CandlesResult& got)>& handOn,
                          int64_t most = INT64_MAX);

// Releases the series handed on up to (not including) index `upTo`.
void windowRelease(SeriesWindow& w, int64_t upTo);

// Whether every series has been handed on.
bool windowComplete(const SeriesWindow& w);

}  // namespace corvane
