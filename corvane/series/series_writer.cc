// The writer thread of the concurrent download (see series_writer.h).

#include "series_writer.h"

#include <system_error>
#include <utility>

namespace corvane {

namespace {

// Commits each series either on a writer thread fed through a queue guarded by a mutex or, if
// starting the thread threw, directly inside writerHandOn. Calls go startSeriesWriter, then
// writerHandOn once per series, then stopSeriesWriter. After each commit, committed rises under
// the lock and written is called.
void commitOne(SeriesWriter& w, int64_t index, CandlesResult& got) {
  w.commit(index, got);
  {
    std::lock_guard<std::mutex> hold(w.lock);
    w.committed++;
  }
  if (w.written) w.written();
}

void writerLoop(SeriesWriter& w) {
  for (;;) {
    std::pair<int64_t, CandlesResult> next;
    {
      std::unique_lock<std::mutex> hold(w.lock);
      w.queued.wait(hold, [&w] { return !w.queue.empty() || w.closing; });
      // Returns only once closing is set and the queue is empty, so stopping still commits
      // everything queued.
      if (w.queue.empty()) return;
      next = std::move(w.queue.front());
      w.queue.pop_front();
    }
    // Runs outside the lock, so a slow commit does not block writerHandOn.
    commitOne(w, next.first, next.second);
  }
}

}  // namespace

void startSeriesWriter(SeriesWriter& w) {
  try {
    w.thread = std::thread(writerLoop, std::ref(w));
    w.threaded = true;
  } catch (const std::system_error&) {
    w.threaded = false;
  }
}

void writerHandOn(SeriesWriter& w, int64_t index, CandlesResult got) {
  if (!w.threaded) {
    commitOne(w, index, got);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(w.lock);
    w.queue.emplace_back(index, std::move(got));
  }
  w.queued.notify_one();
}

int64_t writerCommitted(SeriesWriter& w) {
  std::lock_guard<std::mutex> hold(w.lock);
  return w.committed;
}

void stopSeriesWriter(SeriesWriter& w) {
  if (!w.threaded) return;
  {
    std::lock_guard<std::mutex> hold(w.lock);
    w.closing = true;
  }
  w.queued.notify_one();
  w.thread.join();
  w.threaded = false;
}

}  // namespace corvane
