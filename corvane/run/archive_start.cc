// The start of a recording or replaying run.

#include "archive_start.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include "exchange.h"
#include "output_place.h"
#include "universe.h"

namespace corvane {

namespace {

std::string environmentValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The sharding options that a replay must not change, by option name.
struct ShardingOption {
  std::string_view name;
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

}  // namespace

ArchiveModes archiveModesFromEnvironment() {
  ArchiveModes m;
  m.archiveDir = environmentValue("CORVANE_ARCHIVE");
  m.replayDir = environmentValue("CORVANE_REPLAY");
  if (!m.archiveDir.empty() && !m.replayDir.empty()) {
    m.err = "CORVANE_ARCHIVE and CORVANE_REPLAY are both set: a run either records an archive "
            "or replays one";
  }
  return m;
}

std::string startRecording(SweepConfig& cfg, const std::string& dir, const Options& opts) {
  if (std::string r = refuseOutputsInside(dir, "recorded", opts.out, opts.tradesOut); !r.empty()) {
    return r;
  }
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

ReplayStart startReplay(const std::string& dir, const ParsedOptions& parsed) {
  ReplayStart start;
  start.err = refuseOutputsInside(dir, "replayed", parsed.opts.out, parsed.opts.tradesOut);
  if (!start.err.empty()) return start;
  // Archived answers are judged by the caps of a live run's answers.
  OpenedReplay opened = openReplay(dir, {.instruments = kInstrumentBodyCap, .series = kCandleBodyCap});
  if (!opened.err.empty()) {
    start.err = opened.err;
    return start;
  }
  ArchiveReader& r = opened.reader;
  start.err = checkShardingOptions(parsed, r);
  if (!start.err.empty()) return start;
  if (opened.instrumentsTooLarge) {
    start.err = "archive " + r.dir + "/instruments.json.gz: " + kBodyTooLarge;
    return start;
  }
  InstrumentsResult list = instrumentsFromBody(r.instrumentsBody);
  if (!list.err.empty()) {
    start.err = "archive " + r.dir + "/instruments.json.gz: " + list.err;
    return start;
  }
  SweepConfig& cfg = start.cfg;
  cfg.runAt = r.run.runAt;
  cfg.host = r.run.host;
  cfg.symbols = selectSymbols(list.instruments, r.run.shard, r.run.shards, r.run.maxSymbols);
  cfg.out = parsed.opts.out;
  cfg.tradesOut = parsed.opts.tradesOut;
  cfg.shard = r.run.shard;
  cfg.shards = r.run.shards;
  cfg.replay = std::make_shared<ReplaySource>();
  cfg.replay->reader = std::move(r);
  return start;
}

}  // namespace corvane
