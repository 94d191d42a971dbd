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

// Whether the sharding option o has the same effect with the values a and
// b, in the shard of run. -max-symbols takes effect by the symbols it
// selects: with the instrument list known, any cap at or over the shard's
// size selects them all, as 0 does; without it, only values that cap
// nothing (0 and below) are alike. The other options count as written.
bool sameEffect(const ShardingOption& o, int64_t a, int64_t b, const ArchiveRun& run,
                const InstrumentsResult* list) {
  if (a == b) return true;
  if (o.archived != &ArchiveRun::maxSymbols) return false;
  if (list == nullptr) return a <= 0 && b <= 0;
  return selectSymbols(list->instruments, run.shard, run.shards, a) ==
         selectSymbols(list->instruments, run.shard, run.shards, b);
}

// CORVANE_API_BASE as requests use it: without trailing slashes.
std::string_view addressOf(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

// "" when every sharding option given on the command line has the effect
// of its archived value (list: the archived instrument list, or null when
// it does not decode), else the message naming the first that does not.
std::string checkShardingOptions(const ParsedOptions& parsed, const ArchiveReader& r,
                                 const InstrumentsResult* list) {
  for (const ShardingOption& o : kShardingOptions) {
    if (!optionGiven(parsed, o.name)) continue;
    const int64_t given = parsed.opts.*o.given;
    const int64_t archived = r.run.*o.archived;
    if (!sameEffect(o, given, archived, r.run, list)) {
      return "archive " + r.dir + ": -" + std::string(o.name) + " " + std::to_string(given) +
             " does not match the archived run's -" + std::string(o.name) + " " +
             std::to_string(archived);
    }
  }
  return "";
}

// "" when this run may resume the stopped run, else the refusal naming the
// first thing that differs in what it changes of the bytes: an option (its
// effective value, given or not; an output by the directory entry it
// names), or the exchange's address (trailing slashes aside). list is the
// stopped run's archived instrument list, which the resumed run uses, or
// null when there is none that decodes.
std::string checkResumable(const std::string& dir, const ArchiveRun& now,
                           const ArchiveRun& stopped, const InstrumentsResult* list) {
  auto refuse = [&dir](const std::string& what, const std::string& mine,
                       const std::string& theirs) {
    return "archive " + dir + ": cannot resume the stopped run: " + what + " " + mine +
           " differs from its " + what + " " + theirs;
  };
  for (const ShardingOption& o : kShardingOptions) {
    if (!sameEffect(o, now.*o.archived, stopped.*o.archived, stopped, list)) {
      return refuse(std::string("-").append(o.name), std::to_string(now.*o.archived),
                    std::to_string(stopped.*o.archived));
    }
  }
  auto quoted = [](const std::string& s) { return "\"" + s + "\""; };
  if (!sameDirectoryEntry(now.out, stopped.out)) {
    return refuse("-out", quoted(now.out), quoted(stopped.out));
  }
  if (!sameDirectoryEntry(now.tradesOut, stopped.tradesOut)) {
    return refuse("-trades-out", quoted(now.tradesOut), quoted(stopped.tradesOut));
  }
  if (addressOf(now.apiBase) != addressOf(stopped.apiBase)) {
    return refuse("CORVANE_API_BASE", now.apiBase, stopped.apiBase);
  }
  if (now.candles != stopped.candles) {
    return refuse("CORVANE_CANDLES", std::to_string(now.candles), std::to_string(stopped.candles));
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
  run.candles = cfg.candles;
  OpenedArchive opened = openArchive(dir, run);
  if (!opened.err.empty()) {
    start.err = opened.err;
    return start;
  }
  if (opened.resumable) {
    if (!opened.partial.instrumentsBody.empty()) {
      InstrumentsResult kept = instrumentsFromBody(opened.partial.instrumentsBody);
      if (kept.err.empty()) start.keptInstruments = std::move(kept);
    }
    start.err = checkResumable(opened.writer.dir, run, opened.partial.run,
                               start.keptInstruments ? &*start.keptInstruments : nullptr);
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
  if (start.resuming && start.keptInstruments) {
    start.instrumentsKept = true;
    return std::move(*start.keptInstruments);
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
  if (!start.instrumentsKept) cfg.instrumentsAnswer = std::string(instrumentsBody);
}

ReplayStart startReplay(const std::string& dir, const ParsedOptions& parsed, int64_t candles) {
  ReplayStart start;
  start.err = refuseOutputsInside(dir, "replayed", parsed.opts.out, parsed.opts.tradesOut);
  if (!start.err.empty()) return start;
  // Archived answers are judged by the caps of a live run's answers; a
  // series of several pages is read whole, each page held to the cap.
  OpenedReplay opened =
      openReplay(dir, {.instruments = kInstrumentBodyCap, .series = keptAnswerCap(candles)});
  if (!opened.err.empty()) {
    start.err = opened.err;
    return start;
  }
  ArchiveReader& r = opened.reader;
  if (r.run.candles != candles) {
    start.err = "archive " + r.dir + ": CORVANE_CANDLES " + std::to_string(candles) +
                " does not match the archived run's CORVANE_CANDLES " +
                std::to_string(r.run.candles);
    return start;
  }
  InstrumentsResult list;
  if (!opened.instrumentsTooLarge) list = instrumentsFromBody(r.instrumentsBody);
  const bool listDecodes = !opened.instrumentsTooLarge && list.err.empty();
  start.err = checkShardingOptions(parsed, r, listDecodes ? &list : nullptr);
  if (!start.err.empty()) return start;
  if (opened.instrumentsTooLarge) {
    start.err = "archive " + r.dir + "/instruments.json.gz: " + kBodyTooLarge;
    return start;
  }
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
  cfg.candles = r.run.candles;
  cfg.replay = std::make_shared<ReplaySource>();
  cfg.replay->reader = std::move(r);
  return start;
}

}  // namespace corvane
