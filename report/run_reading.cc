// Reading the runs of a report. See run_reading.h.

#include "run_reading.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "combo_figures.h"
#include "costs.h"
#include "run_completeness.h"
#include "run_parts.h"
#include "run_stamp.h"

namespace corvane {

namespace {

// Sets `d` up for the trades of the run drawn in detail (DetailTrades).
void prepareDetailTrades(const Report& model, const ReportArgs& args, const RunSource& source,
                         DetailTrades& d) {
  const Verdict byLines = rankCombinations(model, /*forPage=*/false);
  std::vector<ComboKey> keys;
  for (const ComboFigures* c : sectionCombos(byLines)) {
    for (const double t : c->Thresholds) keys.push_back(ComboKey{c->Key.Strategy, c->Key.Interval, t});
  }
  d.Sections = comboTradesFor(keys);
  // Charts are drawn only from an archive: without one, no chart's trades.
  if (archiveDirsOf(args, source).empty()) return;
  std::vector<SeriesRef> series = askedSeries(args);
  for (const ComboExtremes& e : extremesOf(model, keys)) {
    if (!e.Found) continue;
    series.push_back(e.Best);
    series.push_back(e.Worst);
  }
  d.Charts = chartTradesFor(series);
}

const std::string kStopped = "stopped: an earlier run could not be read";

// Reads the files of one kind into `report`; an error text when a file
// cannot be read, or when the reading was stopped before a file.
template <typename AddFile>
std::string readFiles(const std::vector<std::string>& paths, const std::atomic<bool>& stop,
                      Report& report, AddFile addFile) {
  for (const std::string& path : paths) {
    if (stop.load(std::memory_order_relaxed)) return kStopped;
    if (std::string err = addFile(report, path); !err.empty()) return err;
  }
  return "";
}

// What the reader of a run needs to know of the runs before it once their
// results files are read: which have any, which are complete, and their
// order (runOrderLess).
struct RunLabels {
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<bool> Known;
  std::vector<bool> HasResults;
  std::vector<bool> Complete;
  std::vector<std::string> Label;  // the run's earliest stamp
  std::vector<std::string> Name;   // sourceName
  // Set when the caller stops early: a reader waiting for a run that will
  // not be read (one left for the calling thread) goes on without it.
  bool Abandoned = false;
};

void publishLabel(RunLabels& l, size_t i, bool hasResults, bool complete, std::string label,
                  std::string name) {
  {
    std::lock_guard<std::mutex> hold(l.Lock);
    l.HasResults[i] = hasResults;
    l.Complete[i] = complete;
    l.Label[i] = std::move(label);
    l.Name[i] = std::move(name);
    l.Known[i] = true;
  }
  l.Changed.notify_all();
}

void abandonLabels(RunLabels& l) {
  {
    std::lock_guard<std::mutex> hold(l.Lock);
    l.Abandoned = true;
  }
  l.Changed.notify_all();
}

// Whether run j is to be drawn before run i: a complete run before an
// incomplete one, else the newer (runOrderLess). Lock held.
bool drawnBefore(const RunLabels& l, size_t j, size_t i) {
  if (l.Complete[j] != l.Complete[i]) return l.Complete[j];
  return runOrderLess(l.Label[i], l.Name[i], l.Label[j], l.Name[j]);
}

// Whether run i, which has results, is the one to draw among the runs up to
// it that have any: the same fold over the runs in order as one reader in
// turn does. (False once the reading is abandoned: nobody takes the run then.)
bool drawnSoFar(RunLabels& l, size_t i) {
  std::unique_lock<std::mutex> hold(l.Lock);
  l.Changed.wait(hold, [&] {
    return l.Abandoned ||
           std::all_of(l.Known.begin(), l.Known.begin() + static_cast<std::ptrdiff_t>(i),
                       [](bool known) { return known; });
  });
  if (l.Abandoned) return false;
  const size_t none = i;
  size_t drawn = none;
  for (size_t j = 0; j < i; j++) {
    if (!l.HasResults[j]) continue;
    if (drawn == none || drawnBefore(l, j, drawn)) drawn = j;
  }
  return drawn == none || drawnBefore(l, i, drawn);
}

// Tables given back by the caller, for the next run read.
struct RoomPool {
  std::mutex Lock;
  std::vector<TableRoom> Rooms;
};

TableRoom roomFromPool(RoomPool& pool) {
  std::lock_guard<std::mutex> hold(pool.Lock);
  if (pool.Rooms.empty()) return {};
  TableRoom room = std::move(pool.Rooms.back());
  pool.Rooms.pop_back();
  return room;
}

void giveBackRoom(RoomPool& pool, TableRoom room) {
  std::lock_guard<std::mutex> hold(pool.Lock);
  pool.Rooms.push_back(std::move(room));
}

// What the readers share. It owns what they read from, so that a reader
// left at work after a stop never reads the caller's freed memory.
struct SharedReading {
  std::vector<RunSource> Runs;
  RunReading How;
  RunLabels Labels;
  RoomPool Rooms;
  std::atomic<bool> Stop{false};
};

std::unique_ptr<RunRead> readRun(SharedReading& s, size_t i) {
  const RunSource& source = s.Runs[i];
  const ReportArgs& args = s.How.Args;
  auto read = std::make_unique<RunRead>();
  Report& report = read->Model;
  report.MeantEmpty = s.How.MeantEmpty[i];
  if (args.HasFee) report.Cost = feeCosts(args.FeePct);
  // The walk-forward trades a run's picks on the next run's trades.
  report.HeldOut.Trades.Keep = s.Runs.size() >= 2 && !source.Trades.empty();
  giveRoom(report, roomFromPool(s.Rooms));
  // The readers of later runs wait for this run's label: it is published
  // on every way out, an exception's too (as a run without results).
  bool published = false;
  struct PublishOnExit {
    RunLabels& Labels;
    size_t Index;
    bool& Published;
    ~PublishOnExit() {
      if (!Published) publishLabel(Labels, Index, false, false, "", "");
    }
  } guard{s.Labels, i, published};
  read->Error = readFiles(source.Results, s.Stop, report, addResultsFile);
  const bool hasResults = !source.Results.empty() && read->Error.empty();
  if (hasResults) read->Incomplete = incompleteReason(source, report);
  publishLabel(s.Labels, i, hasResults, read->Incomplete.empty(), report.EarliestRunAt,
               sourceName(source));
  published = true;
  if (!read->Error.empty()) return read;
  read->Newest = hasResults && drawnSoFar(s.Labels, i);
  DetailTrades& detail = read->Detail;
  if (read->Newest && !source.Trades.empty()) {
    prepareDetailTrades(report, args, source, detail);
    report.OnTrade = [&detail](const TradeLine& t) {
      addSectionTrade(detail.Sections, t);
      addChartTrade(detail.Charts, t);
    };
  }
  read->Error = readFiles(source.Trades, s.Stop, report, addTradesFile);
  report.OnTrade = nullptr;
  return read;
}

// Hands a run read to `onRun` and its tables back to the pool.
bool handOn(SharedReading& s, size_t i, std::unique_ptr<RunRead> read,
            const std::function<bool(size_t, RunRead&, TableRoom&)>& onRun) {
  TableRoom room;
  const bool goOn = onRun(i, *read, room);
  read.reset();
  giveBackRoom(s.Rooms, std::move(room));
  return goOn;
}

// One run being read on a thread of its own, or (no thread to be had) left
// for the calling thread.
struct Reader {
  std::thread Thread;
  std::future<std::unique_ptr<RunRead>> Result;
  bool OnCaller = false;
};

Reader startReader(const std::shared_ptr<SharedReading>& s, size_t i) {
  Reader r;
  auto promise = std::make_shared<std::promise<std::unique_ptr<RunRead>>>();
  r.Result = promise->get_future();
  try {
    r.Thread = std::thread([s, promise, i] {
      try {
        promise->set_value(readRun(*s, i));
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had (a container's limit on processes): this run is
    // read on the calling thread when its turn comes.
    r.OnCaller = true;
  }
  return r;
}

std::unique_ptr<RunRead> finishReader(SharedReading& s, size_t i, Reader& r) {
  if (r.OnCaller) return readRun(s, i);
  std::unique_ptr<RunRead> read = r.Result.get();
  r.Thread.join();
  return read;
}

}  // namespace

int readingWorkers() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return std::clamp(CPU_COUNT(&cpus), 1, 4);
}

void readRuns(const std::vector<RunSource>& runs, const RunReading& how,
              const std::function<bool(size_t index, RunRead& run, TableRoom& room)>& onRun) {
  auto s = std::make_shared<SharedReading>();
  s->Runs = runs;
  s->How = how;
  RunLabels& labels = s->Labels;
  labels.Known.assign(runs.size(), false);
  labels.HasResults.assign(runs.size(), false);
  labels.Complete.assign(runs.size(), false);
  labels.Label.resize(runs.size());
  labels.Name.resize(runs.size());
  const size_t window = static_cast<size_t>(std::max(1, how.Workers));
  if (window == 1) {
    for (size_t i = 0; i < runs.size(); i++) {
      if (!handOn(*s, i, readRun(*s, i), onRun)) return;
    }
    return;
  }
  // Up to `window` runs read at once, each on a thread of its own, handed
  // on in order; the next starts as one is handed on, so that at most
  // `window` models are being read. A reader waits only for the results
  // of the runs before it, which are all started: none waits forever. On a
  // stop (or an exception), the readers still at work are told to stop,
  // told that the runs left for this thread will not be read, and let go:
  // they own their share of the reading (`s`), and one may be waiting on a
  // pipe that nobody writes.
  std::deque<Reader> reading;
  struct LetGoOnExit {
    SharedReading& Shared;
    std::deque<Reader>& Reading;
    ~LetGoOnExit() {
      Shared.Stop.store(true, std::memory_order_relaxed);
      abandonLabels(Shared.Labels);
      for (Reader& r : Reading) {
        if (r.Thread.joinable()) r.Thread.detach();
      }
    }
  } letGo{*s, reading};
  size_t next = 0;
  while (next < runs.size() && reading.size() < window) reading.push_back(startReader(s, next++));
  for (size_t i = 0; i < runs.size(); i++) {
    std::unique_ptr<RunRead> read = finishReader(*s, i, reading.front());
    reading.pop_front();
    if (next < runs.size()) reading.push_back(startReader(s, next++));
    if (!handOn(*s, i, std::move(read), onRun)) return;
  }
}

}  // namespace corvane
