// Where a run chooses between recording an archive and replaying one, from
// the environment, and the start of each: opening the archive to record
// into, or the sweep's configuration read back from an archive.
#pragma once

#include <string>

#include "archive_run.h"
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
// the writer on cfg; it returns the refusal of dir, or of a results or
// trades file inside dir (the run ends with status 2 before any request or
// file), or "". A failure to write is kept by the writer and named at the
// end instead.
std::string startRecording(SweepConfig& cfg, const std::string& dir, const Options& opts);

// A replay's start: the sweep's configuration from the archive in dir (its
// run stamp, its options and universe; the output paths of the command
// line). err is the message for exit status 2: a results or trades file
// inside dir, a missing or damaged run file, manifest or instrument answer
// (one larger than a live run accepts among them), or a sharding option
// given with another value than the archived one.
struct ReplayStart {
  SweepConfig cfg;
  std::string err;
};

ReplayStart startReplay(const std::string& dir, const ParsedOptions& parsed);

}  // namespace corvane
