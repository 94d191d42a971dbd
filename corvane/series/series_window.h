// The series a concurrent download holds at once: admitted in grid order,
// finished in any order, handed on for writing strictly in grid order, each
// as soon as every earlier one has been handed on.
//
// Promises: at most `capacity` series are held (admitted and not yet handed
// on), so memory stays bounded whatever order the answers come in; every
// series index from 0 to total - 1 is admitted once and handed on once, in
// ascending order.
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
};

struct SeriesWindow {
  int64_t total = 0;         // series in the sweep
  size_t capacity = 1;       // series held at most
  int64_t nextToAdmit = 0;
  int64_t nextToHandOn = 0;
  std::deque<HeldSeries> held;  // held[i] is series nextToHandOn + i
};

SeriesWindow newSeriesWindow(int64_t total, size_t capacity);

// Whether another series may be admitted: some are left and there is room.
bool windowMayAdmit(const SeriesWindow& w);

// Admits the next series in grid order and returns its index (the caller
// has checked windowMayAdmit).
int64_t windowAdmit(SeriesWindow& w);

// Stores the result of admitted series index. Returns false, storing
// nothing, for an index that is not held or already finished.
bool windowFinish(SeriesWindow& w, int64_t index, CandlesResult got);

// Hands the finished series at the head of the window to handOn, in
// ascending order, at most `most` of them, and releases them. Returns how
// many were handed on.
int64_t windowHandOnReady(SeriesWindow& w,
                          const std::function<void(int64_t index, CandlesResult& got)>& handOn,
                          int64_t most = INT64_MAX);

// Whether every series has been handed on.
bool windowComplete(const SeriesWindow& w);

}  // namespace corvane
