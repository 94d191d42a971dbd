// The archive's part in a run: choosing between recording and replaying
// from the environment, recording what a normal run used, and a replay's
// start and its download step, which takes every series from the archive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "archive.h"
#include "flags.h"
#include "sweep.h"

namespace corvane {

// $CORVANE_ARCHIVE and $CORVANE_REPLAY (unset and empty alike mean off).
// err is the message for standard error when both are set.
struct ArchiveModes {
  std::string archiveDir;
  std::string replayDir;
  std::string err;
};

ArchiveModes archiveModesFromEnvironment();

// A replay's archive and what it met: the series whose archived file could
// not be read (each has become an error line).
struct ReplaySource {
  ArchiveReader reader;
  int64_t damagedSeries = 0;
};

// Recording. startRecording opens dir for the run that cfg stamps and hangs
// the writer on cfg; it returns the refusal of dir (the run ends with status
// 2 before any request) or "". A failure to write is kept by the writer and
// named at the end instead.
std::string startRecording(SweepConfig& cfg, const std::string& dir, const Options& opts);
void recordInstruments(const SweepConfig& cfg, std::string_view body);

// Archives a series as the sweep commits it (a no-op without an archive).
// The series is the (seriesDone - 1)-th of the grid order.
void recordSeries(const SweepRun& run, const std::string& symbol, std::string_view interval,
                  const CandlesResult& got);

// A replay's start: the sweep's configuration from the archive in dir (its
// run stamp, its options and universe; the output paths of the command
// line). err is the message for exit status 2: a missing or damaged run
// file, manifest or instrument answer, or a sharding option given with
// another value than the archived one.
struct ReplayStart {
  SweepConfig cfg;
  std::string err;
};

ReplayStart startReplay(const std::string& dir, const ParsedOptions& parsed);

// A replay's download step: each series from the archive, committed in grid
// order, without network or pauses.
void replaySeries(SweepRun& run);

// After the outputs are closed: archives the summary (the text printed on
// standard output) and writes the manifest when recording; returns what
// kept the archive from being complete or the replay from reading every
// series, or "".
std::string finishArchiveModes(const SweepRun& run, const std::string& printedSummary);

}  // namespace corvane
