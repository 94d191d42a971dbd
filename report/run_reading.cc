// Reading the runs of a report. See run_reading.h.

#include "run_reading.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "costs.h"
#include "run_stamp.h"

namespace corvane {

std::string sourceName(const RunSource& run) {
  if (!run.Name.empty()) return run.Name;
  const std::string& first = run.Results.front();
  if (run.Results.size() == 1) return first;
  return first + " and " + std::to_string(run.Results.size() - 1) + " more";
}

std::vector<std::string> archiveDirsOf(const ReportArgs& args, const RunSource& source) {
  std::vector<std::string> dirs = args.Archives;
  if (!source.Name.empty()) {
    for (std::string& dir : archiveDirsIn(source.Name)) dirs.push_back(std::move(dir));
  }
  return dirs;
}

std::vector<SeriesRef> askedSeries(const ReportArgs& args) {
  std::vector<SeriesRef> out;
  for (const std::string& text : args.Series) {
    SeriesRef ref;
    if (parseSeriesRef(text, &ref)) out.push_back(std::move(ref));
  }
  return out;
}

std::vector<ComboExtremes> extremesOf(const Report& model, const std::vector<ComboKey>& keys) {
  std::vector<ComboExtremes> out;
  for (const ComboKey& k : keys) {
    out.emplace_back();
    out.back().Combo = k;
  }
  findComboExtremes(model, &out);
  return out;
}

std::vector<ComboKey> sectionKeys(const Verdict& v) {
  std::vector<ComboKey> keys;
  for (const ComboFigures* c : sectionCombos(v)) keys.push_back(c->Key);
  return keys;
}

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

// Reads the results files of one run into `report`; an error text when a
// file cannot be read.
std::string readResults(const RunSource& run, Report& report) {
  for (const std::string& path : run.Results) {
    if (std::string err = addResultsFile(report, path); !err.empty()) return err;
  }
  return "";
}

// The same for its trades files.
std::string readTrades(const RunSource& run, Report& report) {
  for (const std::string& path : run.Trades) {
    if (std::string err = addTradesFile(report, path); !err.empty()) return err;
  }
  return "";
}

// What the reader of a run needs to know of the runs before it once their
// results files are read: which have any, and their order (runOrderLess).
struct RunLabels {
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<bool> Known;
  std::vector<bool> HasResults;
  std::vector<std::string> Label;  // the run's earliest stamp
  std::vector<std::string> Name;   // sourceName
  // Set when the caller stops early: a reader waiting for a run that will
  // not be read (one left for the calling thread) goes on without it.
  bool Abandoned = false;
};

void publishLabel(RunLabels& l, size_t i, bool hasResults, std::string label, std::string name) {
  {
    std::lock_guard<std::mutex> hold(l.Lock);
    l.HasResults[i] = hasResults;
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

// Whether run i, which has results, is newer than every run before it that
// has any: the same fold over the runs in order as one reader in turn does.
// (False once the reading is abandoned: nobody takes the run then.)
bool newestSoFar(RunLabels& l, size_t i) {
  std::unique_lock<std::mutex> hold(l.Lock);
  l.Changed.wait(hold, [&] {
    return l.Abandoned ||
           std::all_of(l.Known.begin(), l.Known.begin() + static_cast<std::ptrdiff_t>(i),
                       [](bool known) { return known; });
  });
  if (l.Abandoned) return false;
  const size_t none = i;
  size_t latest = none;
  for (size_t j = 0; j < i; j++) {
    if (!l.HasResults[j]) continue;
    if (latest == none || runOrderLess(l.Label[latest], l.Name[latest], l.Label[j], l.Name[j])) {
      latest = j;
    }
  }
  return latest == none || runOrderLess(l.Label[latest], l.Name[latest], l.Label[i], l.Name[i]);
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

struct SharedReading {
  const std::vector<RunSource>& Runs;
  const RunReading& How;
  RunLabels Labels;
  RoomPool Rooms;
};

std::unique_ptr<RunRead> readRun(SharedReading& s, size_t i) {
  const RunSource& source = s.Runs[i];
  const ReportArgs& args = *s.How.Args;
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
      if (!Published) publishLabel(Labels, Index, false, "", "");
    }
  } guard{s.Labels, i, published};
  read->Error = readResults(source, report);
  publishLabel(s.Labels, i, !source.Results.empty() && read->Error.empty(), report.EarliestRunAt,
               sourceName(source));
  published = true;
  if (!read->Error.empty()) return read;
  read->Newest = !source.Results.empty() && newestSoFar(s.Labels, i);
  DetailTrades& detail = read->Detail;
  if (read->Newest && !source.Trades.empty()) {
    prepareDetailTrades(report, args, source, detail);
    report.OnTrade = [&detail](const TradeLine& t) {
      addSectionTrade(detail.Sections, t);
      addChartTrade(detail.Charts, t);
    };
  }
  read->Error = readTrades(source, report);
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

}  // namespace

int readingWorkers() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return std::clamp(CPU_COUNT(&cpus), 1, 4);
}

void readRuns(const std::vector<RunSource>& runs, const RunReading& how,
              const std::function<bool(size_t index, RunRead& run, TableRoom& room)>& onRun) {
  SharedReading s{runs, how, {}, {}};
  s.Labels.Known.assign(runs.size(), false);
  s.Labels.HasResults.assign(runs.size(), false);
  s.Labels.Label.resize(runs.size());
  s.Labels.Name.resize(runs.size());
  const size_t window = static_cast<size_t>(std::max(1, how.Workers));
  if (window == 1) {
    for (size_t i = 0; i < runs.size(); i++) {
      if (!handOn(s, i, readRun(s, i), onRun)) return;
    }
    return;
  }
  // Up to `window` runs read at once, each on a thread of its own, handed
  // on in order; the next starts as one is handed on, so that at most
  // `window` models are being read. A reader waits only for the results
  // of the runs before it, which are all started: none waits forever. On
  // a stop, the runs still being read are waited for (by their futures),
  // once told that the runs left for this thread will not be read.
  std::deque<std::future<std::unique_ptr<RunRead>>> reading;
  struct AbandonOnExit {  // destroyed before `reading`: runs first
    RunLabels& Labels;
    ~AbandonOnExit() { abandonLabels(Labels); }
  } abandon{s.Labels};
  size_t next = 0;
  const auto startNext = [&] {
    const auto task = [&s, i = next] { return readRun(s, i); };
    try {
      reading.push_back(std::async(std::launch::async, task));
    } catch (const std::system_error&) {
      // No thread to be had (a container's limit on processes): this run
      // is read on the calling thread when its turn comes.
      reading.push_back(std::async(std::launch::deferred, task));
    }
    next++;
  };
  while (next < runs.size() && reading.size() < window) startNext();
  for (size_t i = 0; i < runs.size(); i++) {
    std::unique_ptr<RunRead> read = reading.front().get();
    reading.pop_front();
    if (next < runs.size()) startNext();
    if (!handOn(s, i, std::move(read), onRun)) return;
  }
}

}  // namespace corvane
