// The start of a recording, resuming or replaying run.

#include "archive_start.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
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

// "" when this run may resume the stopped run, else the refusal naming the
// first thing that differs: an option (its effective value, given or
// not), or the exchange's address.
std::string checkResumable(const std::string& dir, const ArchiveRun& now,
                           const ArchiveRun& stopped) {
  auto refuse = [&dir](const std::string& what, const std::string& mine,
                       const std::string& theirs) {
    return "archive " + dir + ": cannot resume the stopped run: " + what + " " + mine +
           " differs from its " + what + " " + theirs;
  };
  for (const ShardingOption& o : kShardingOptions) {
    if (now.*o.archived != stopped.*o.archived) {
      return refuse(std::string("-").append(o.name), std::to_string(now.*o.archived),
                    std::to_string(stopped.*o.archived));
    }
  }
  auto quoted = [](const std::string& s) { return "\"" + s + "\""; };
  if (now.out != stopped.out) return refuse("-out", quoted(now.out), quoted(stopped.out));
  if (now.tradesOut != stopped.tradesOut) {
    return refuse("-trades-out", quoted(now.tradesOut), quoted(stopped.tradesOut));
  }
  if (now.apiBase != stopped.apiBase) {
    return refuse("CORVANE_API_BASE", now.apiBase, stopped.apiBase);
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

RecordingStart startRecording(SweepConfig& cfg, const std::string& dir, const Options& opts) {
  RecordingStart start;
  start.err = refuseOutputsInside(dir, "recorded", opts.out, opts.tradesOut);
  if (!start.err.empty()) return start;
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
  if (!opened.err.empty()) {
    start.err = opened.err;
    return start;
  }
  if (opened.resumable) {
    start.err = checkResumable(opened.writer.dir, run, opened.partial.run);
    if (!start.err.empty()) return start;
    start.resuming = true;
    start.partial = std::move(opened.partial);
    cfg.runAt = start.partial.run.runAt;
    cfg.host = start.partial.run.host;
  }
  cfg.archive = std::make_shared<ArchiveWriter>(std::move(opened.writer));
  return start;
}

InstrumentsResult obtainInstruments(RecordingStart& start) {
  if (start.resuming && !start.partial.instrumentsBody.empty()) {
    InstrumentsResult kept = instrumentsFromBody(start.partial.instrumentsBody);
    if (kept.err.empty()) {
      start.instrumentsKept = true;
      return kept;
    }
  }
  return fetchInstruments();
}

void continueRecording(SweepConfig& cfg, RecordingStart& start, std::string_view instrumentsBody) {
  if (start.resuming) {
    auto src = std::make_shared<ResumeSource>();
    std::set<std::string> keep;
    std::string file;
    for (size_t pos = 0; pos < cfg.symbols.size(); pos++) {
      for (std::string_view interval : intervals) {
        const SeriesKey key = seriesKeyAt(cfg.symbols, pos, interval);
        const bool held = partialHoldsSeries(start.partial, key, &file);
        src->archived.push_back(held);
        if (held) keep.insert(file);
      }
    }
    resumeArchive(*cfg.archive, start.instrumentsKept, keep);
    cfg.resume = std::move(src);
    std::string line = "resuming the run of " + cfg.runAt + " from " + cfg.archive->dir + ": " +
                       std::to_string(keep.size()) + " of " +
                       std::to_string(cfg.symbols.size() * intervals.size()) +
                       " series archived\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  if (!start.instrumentsKept) recordInstruments(cfg, instrumentsBody);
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
