// Where a run chooses between recording an archive and replaying one, from
// the environment, and the start of each: opening the archive to record
// into, or the sweep's configuration read back from an archive.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "archive_run.h"
#include "exchange.h"
#include "flags.h"

namespace corvane {

// $CORVANE_ARCHIVE and $CORVANE_REPLAY (unset and empty alike mean off).
// err is the message for standard error when both are set.
struct ArchiveModes {
  std::string archiveDir;
  std::string replayDir;
  std::string err;
};

ArchiveModes archiveModesFromEnvironment();

// Recording. startRecording opens dir for the run that cfg stamps and hangs
// the writer on cfg; the archive's run.json follows once the sweep begins
// (beginRecording). A partial archive in dir is the record of a stopped
// run, which this run resumes: cfg takes over its run stamp and host, and
// the options and exchange address must have the stopped run's effect on
// the bytes (outputs naming the same directory entries, -max-symbols
// selecting the same symbols from the archived list, the address without
// trailing slashes, the same candles per series). err is the refusal of dir (its lock among the
// reasons), or of a results or trades file inside dir (the run ends with
// status 2 before any request or file, dir left as it was but for its
// lock file). A failure to write is kept by the writer and named at the
// end instead.
struct RecordingStart {
  std::string err;
  bool resuming = false;
  PartialArchive partial;     // when resuming: what the stopped run left
  // When resuming: the stopped run's archived instrument list, when it decodes.
  std::optional<InstrumentsResult> keptInstruments;
  bool instrumentsKept = false;  // the archived instrument answer is used
};

RecordingStart startRecording(SweepConfig& cfg, const std::string& dir, const Options& opts);

// The instrument list of a recording run: the stopped run's archived answer
// when it decodes, else downloaded (and then to be archived).
InstrumentsResult obtainInstruments(RecordingStart& start);

// Once cfg.symbols are chosen: takes over the stopped run's archive (its
// series of this universe, every other file removed), hangs what it holds
// on cfg, and says on standard error what is resumed. Then hands the
// instrument answer to cfg, unless it was kept, for the archive to take
// once the sweep begins (beginRecording).
void continueRecording(SweepConfig& cfg, RecordingStart& start, std::string_view instrumentsBody);

// A replay's start: the sweep's configuration from the archive in dir (its
// run stamp, its options and universe; the output paths of the command
// line). err is the message for exit status 2: a results or trades file
// inside dir, a missing or damaged run file, manifest or instrument answer
// (one larger than a live run accepts among them), or a sharding option
// given with another effect than the archived one (-max-symbols: another
// selection from the archived list), or candles per series other than the
// archived run's.
struct ReplayStart {
  SweepConfig cfg;
  std::string err;
};

ReplayStart startReplay(const std::string& dir, const ParsedOptions& parsed, int64_t candles);

}  // namespace corvane
