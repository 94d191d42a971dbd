// The reorder window of the concurrent download (see series_window.h).

#include "series_window.h"

#include <algorithm>
#include <utility>

namespace corvane {

SeriesWindow newSeriesWindow(int64_t total, size_t capacity) {
  SeriesWindow w;
  w.total = std::max<int64_t>(total, 0);
  w.capacity = std::max<size_t>(capacity, 1);
  return w;
}

bool windowMayAdmit(const SeriesWindow& w) {
  return w.nextToAdmit < w.total && w.held.size() < w.capacity;
}

int64_t windowAdmit(SeriesWindow& w) {
  w.held.emplace_back();
  return w.nextToAdmit++;
}

bool windowFinish(SeriesWindow& w, int64_t index, CandlesResult got) {
  if (index < w.nextToHandOn || index >= w.nextToAdmit) return false;
  HeldSeries& slot = w.held[static_cast<size_t>(index - w.nextToHandOn)];
  if (slot.finished) return false;
  slot.finished = true;
  slot.got = std::move(got);
  return true;
}

int64_t windowHandOnReady(SeriesWindow& w,
                          const std::function<void(int64_t index, CandlesResult& got)>& handOn,
                          int64_t most) {
  int64_t count = 0;
  while (count < most && !w.held.empty() && w.held.front().finished) {
    handOn(w.nextToHandOn, w.held.front().got);
    w.held.pop_front();
    w.nextToHandOn++;
    count++;
  }
  return count;
}

bool windowComplete(const SeriesWindow& w) { return w.nextToHandOn >= w.total; }

}  // namespace corvane
