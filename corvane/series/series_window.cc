// The reorder window of the concurrent download (see series_window.h).

#include "series_window.h"

#include <algorithm>
#include <utility>

namespace corvane {

namespace {

// What a held series costs beyond its buffers (its slot and bookkeeping).
constexpr size_t kSeriesOverheadBytes = 256;

// Tracks the series a concurrent download holds with three ascending counters, nextToAdmit,
// nextToHandOn and nextToRelease. windowAdmit appends an empty slot to held, and windowFinish
// fills the slot at its offset from nextToHandOn and adds its bytes. windowHandOnReady pops
// finished slots from the front in order, moving their byte counts into handedOn, and
// windowRelease subtracts those bytes once written. heldCount is admitted minus released, so
// series that were handed on but not yet released still count.
size_t heldCount(const SeriesWindow& w) {
  return static_cast<size_t>(w.nextToAdmit - w.nextToRelease);
}

bool withinBytes(const SeriesWindow& w, size_t arriving) {
  // Strict comparison: held plus arriving equal to byteLimit already blocks, e.g. 600 KiB held
  // plus 424 KiB arriving against a 1 MiB limit.
  return w.heldBytes + arriving < w.byteLimit;
}

}  // namespace

SeriesWindow newSeriesWindow(int64_t total, size_t capacity, size_t byteLimit) {
  SeriesWindow w;
  // A negative total becomes 0, so such a sweep is complete at once, and a capacity of 0 is raised
  // to 1 so that a series can still be admitted.
  w.total = std::max<int64_t>(total, 0);
  w.capacity = std::max<size_t>(capacity, 1);
  w.byteLimit = byteLimit;
  return w;
}

size_t seriesBytes(const CandlesResult& got) {
  // Counts capacity rather than size, so memory that is reserved but unused is charged too.
  return kSeriesOverheadBytes + got.body.capacity() + got.err.capacity() +
         got.candles.capacity() * sizeof(Candle);
}

bool windowMayAdmit(const SeriesWindow& w, size_t arriving) {
  if (w.nextToAdmit >= w.total) return false;
  // With nothing held, the capacity and byte checks are skipped, so the earliest unreleased series
  // is admitted whatever is arriving.
  if (heldCount(w) == 0) return true;
  return heldCount(w) < w.capacity && withinBytes(w, arriving);
}

bool windowMayStart(const SeriesWindow& w, int64_t index, size_t arriving) {
  return index == w.nextToRelease || withinBytes(w, arriving);
}

int64_t windowAdmit(SeriesWindow& w) {
  w.held.emplace_back();
  return w.nextToAdmit++;
}

bool windowFinish(SeriesWindow& w, int64_t index, CandlesResult got) {
  // Refuses indices already handed on or not yet admitted; a negative index fails the first test.
  if (index < w.nextToHandOn || index >= w.nextToAdmit) return false;
  // For example, with nextToHandOn 3, index 5 lands in held[2].
  HeldSeries& slot = w.held[static_cast<size_t>(index - w.nextToHandOn)];
  if (slot.finished) return false;
  slot.finished = true;
  slot.got = std::move(got);
  slot.bytes = seriesBytes(slot.got);
  w.heldBytes += slot.bytes;
  return true;
}

int64_t windowHandOnReady(SeriesWindow& w,
                          const std::function<void(int64_t index, CandlesResult& got)>& handOn,
                          int64_t most) {
  int64_t count = 0;
  while (count < most && !w.held.empty() && w.held.front().finished) {
    handOn(w.nextToHandOn, w.held.front().got);
    w.handedOn.push_back(w.held.front().bytes);
    w.held.pop_front();
    w.nextToHandOn++;
    count++;
  }
  return count;
}

void windowRelease(SeriesWindow& w, int64_t upTo) {
  // Bounded by nextToHandOn, so a large upTo never releases series that have not been handed on.
  while (w.nextToRelease < std::min(upTo, w.nextToHandOn)) {
    w.heldBytes -= w.handedOn.front();
    w.handedOn.pop_front();
    w.nextToRelease++;
  }
}

bool windowComplete(const SeriesWindow& w) { return w.nextToHandOn >= w.total; }

}  // namespace corvane
