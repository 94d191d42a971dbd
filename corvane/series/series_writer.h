// The writer of the concurrent download: a thread of its own that commits
// the series handed to it, in the order handed, so that a file or pipe that
// blocks (a slow reader) never holds up the thread that drives the
// requests. The queue itself is not bounded here: the reorder window counts
// a series handed on as held until the writer says it is written, and
// starts nothing new while too much is held (see series_window.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "exchange.h"

namespace corvane {

struct SeriesWriter {
  // Commits one series; runs on the writer's thread.
  std::function<void(int64_t index, CandlesResult& got)> commit;
  // Called on the writer's thread after each commit (wakes the loop).
  std::function<void()> written;

  std::mutex lock;
  std::condition_variable queued;
  std::deque<std::pair<int64_t, CandlesResult>> queue;
  bool closing = false;
  int64_t committed = 0;  // series committed so far (under lock)
  bool threaded = false;  // false: commits run on the caller's thread
  std::thread thread;
};

// Starts w's thread. Without one (the system refused it) the series are
// committed on the caller's thread as they are handed on.
void startSeriesWriter(SeriesWriter& w);

// Hands a series on for committing, after every series handed on before.
void writerHandOn(SeriesWriter& w, int64_t index, CandlesResult got);

// Series committed so far.
int64_t writerCommitted(SeriesWriter& w);

// Commits what is still queued and ends the thread.
void stopSeriesWriter(SeriesWriter& w);

}  // namespace corvane
