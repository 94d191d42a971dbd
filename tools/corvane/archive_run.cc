// Recording a run into an archive and replaying one from it. A recorded
// series is the one the sweep committed, so the archive does not depend on
// how the series were downloaded; a replayed series goes through the same
// judgement as a live answer, so the same answers give the same bytes.

#include "archive_run.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include "exchange.h"
#include "universe.h"

namespace corvane {

namespace {

// An unset variable and an empty one both give "", which callers treat alike as off.
std::string environmentValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The sharding options that a replay must not change, by option name.
struct ShardingOption {
  std::string_view name;
  // Member pointers let one loop compare each command-line option with its archived counterpart.
  // Another sharding option needs only a row in the table below.
  int64_t Options::*given;
  int64_t ArchiveRun::*archived;
};

constexpr ShardingOption kShardingOptions[] = {
    {"shard", &Options::shard, &ArchiveRun::shard},
    {"shards", &Options::shards, &ArchiveRun::shards},
    {"max-symbols", &Options::maxSymbols, &ArchiveRun::maxSymbols},
};

// "" when every sharding option given on the command line has its archived
// value, else the message naming the first that does not.
std::string checkShardingOptions(const ParsedOptions& parsed, const ArchiveReader& r) {
  for (const ShardingOption& o : kShardingOptions) {
    // Options left off the command line are not compared; the replay takes the archived values for
    // them anyway.
    if (!optionGiven(parsed, o.name)) continue;
    const int64_t given = parsed.opts.*o.given;
    const int64_t archived = r.run.*o.archived;
    if (given != archived) {
      return "archive " + r.dir + ": -" + std::string(o.name) + " " + std::to_string(given) +
             " does not match the archived run's -" + std::string(o.name) + " " +
             std::to_string(archived);
    }
  }
  return "";
}

// One archived series as the download would have given it.
CandlesResult seriesFromArchive(ReplaySource& src, const SeriesKey& key) {
  // s.err means the archived file itself could not be read; such a series is counted as damaged
  // and becomes an error line. s.error is an error held in the archive for the series and is
  // returned as the download's error without being counted.
  ArchivedSeries s = readSeries(src.reader, key);
  CandlesResult got;
  if (!s.err.empty()) {
    src.damagedSeries++;
    got.err = s.err;
    return got;
  }
  if (!s.error.empty()) {
    got.err = s.error;
    return got;
  }
  return candlesFromBody(s.body);
}

}  // namespace

ArchiveModes archiveModesFromEnvironment() {
  ArchiveModes m;
  m.archiveDir = environmentValue("CORVANE_ARCHIVE");
  m.replayDir = environmentValue("CORVANE_REPLAY");
  // Both directories are still filled in here, so the caller must check err before using either.
  if (!m.archiveDir.empty() && !m.replayDir.empty()) {
    m.err = "CORVANE_ARCHIVE and CORVANE_REPLAY are both set: a run either records an archive "
            "or replays one";
  }
  return m;
}

// The run stamp and sharding options go into the run record before the archive is opened. On a
// refusal cfg.archive stays null, so recordInstruments and recordSeries do nothing.
std::string startRecording(SweepConfig& cfg, const std::string& dir, const Options& opts) {
  ArchiveRun run;
  run.runAt = cfg.runAt;
  run.host = cfg.host;
  run.apiBase = apiBase();
  run.shard = opts.shard;
  run.shards = opts.shards;
  run.maxSymbols = opts.maxSymbols;
  run.out = opts.out;
  run.tradesOut = opts.tradesOut;
  OpenedArchive opened = openArchive(dir, run);
  if (!opened.err.empty()) return opened.err;
  cfg.archive = std::make_shared<ArchiveWriter>(std::move(opened.writer));
  return "";
}

void recordInstruments(const SweepConfig& cfg, std::string_view body) {
  if (cfg.archive != nullptr) archiveInstruments(*cfg.archive, body);
}

void recordSeries(const SweepRun& run, const std::string& symbol, std::string_view interval,
                  const CandlesResult& got) {
  ArchiveWriter* w = run.cfg->archive.get();
  // After the writer's first error, later series are not written, so that error is the one
  // finishArchiveModes reports.
  if (w == nullptr || !w->err.empty()) return;
  // seriesDone already counts this series, and the grid is each symbol times every interval.
  // Example: with 3 intervals, seriesDone 5 gives idx 4 and pos 1, the second symbol. Only the
  // symbol is checked, not the interval.
  const int64_t idx = run.seriesDone - 1;
  const std::vector<std::string>& symbols = run.cfg->symbols;
  const size_t pos = static_cast<size_t>(idx) / intervals.size();
  if (idx < 0 || pos >= symbols.size() || symbols[pos] != symbol) {
    w->err = "archive " + w->dir + ": series " + symbol + " " + std::string(interval) +
             " committed out of grid order";
    return;
  }
  const SeriesKey key = seriesKeyAt(symbols, pos, interval);
  if (!got.err.empty()) {
    archiveSeriesError(*w, key, got.err);
  } else if (got.body.empty()) {
    w->err = "archive " + w->dir + ": series " + symbol + " " + std::string(interval) +
             " came without the answer it was read from";
  } else {
    archiveSeriesBody(*w, key, got.body);
  }
}

ReplayStart startReplay(const std::string& dir, const ParsedOptions& parsed) {
  ReplayStart start;
  OpenedReplay opened = openReplay(dir);
  if (!opened.err.empty()) {
    start.err = opened.err;
    return start;
  }
  ArchiveReader& r = opened.reader;
  // The sharding check runs before the instrument answer is decoded, so a mismatched option is
  // reported ahead of any decoding error.
  start.err = checkShardingOptions(parsed, r);
  if (!start.err.empty()) return start;
  InstrumentsResult list = instrumentsFromBody(r.instrumentsBody);
  if (!list.err.empty()) {
    start.err = "archive " + r.dir + "/instruments.json.gz: " + list.err;
    return start;
  }
  SweepConfig& cfg = start.cfg;
  cfg.runAt = r.run.runAt;
  cfg.host = r.run.host;
  // The universe is rebuilt from the archived instrument answer with the archived sharding. This
  // yields the same symbol order that recordSeries checked against and seriesKeyAt indexes.
  cfg.symbols = selectSymbols(list.instruments, r.run.shard, r.run.shards, r.run.maxSymbols);
  cfg.out = parsed.opts.out;
  cfg.tradesOut = parsed.opts.tradesOut;
  cfg.shard = r.run.shard;
  cfg.shards = r.run.shards;
  cfg.replay = std::make_shared<ReplaySource>();
  // The reader is moved only after every read of r, since r refers into opened.
  cfg.replay->reader = std::move(r);
  return start;
}

void replaySeries(SweepRun& run) {
  ReplaySource& src = *run.cfg->replay;
  const std::vector<std::string>& symbols = run.cfg->symbols;
  for (size_t pos = 0; pos < symbols.size(); pos++) {
    for (std::string_view interval : intervals) {
      showProgress(run.progress, run.seriesDone, symbols[pos], interval, run.sum.Failed);
      CandlesResult got = seriesFromArchive(src, seriesKeyAt(symbols, pos, interval));
      // Each archived series is committed through the same commitSeries as a live download.
      commitSeries(run, symbols[pos], interval, got);
    }
  }
}

std::string finishArchiveModes(const SweepRun& run, const std::string& printedSummary) {
  const SweepConfig& cfg = *run.cfg;
  // Recording and replaying exclude each other, so at most one branch applies. The writer's err
  // may come from any earlier write, not only from finishing.
  if (cfg.archive != nullptr) {
    archiveSummary(*cfg.archive, printedSummary);
    finishArchive(*cfg.archive, cfg.out, cfg.tradesOut);
    return cfg.archive->err;
  }
  // Damaged series do not stop the replay; they are reported once, as a count, at the end.
  if (cfg.replay != nullptr && cfg.replay->damagedSeries > 0) {
    return "archive " + cfg.replay->reader.dir + ": " +
           std::to_string(cfg.replay->damagedSeries) +
           " series could not be read; each has an error line naming its file";
  }
  return "";
}

}  // namespace corvane
