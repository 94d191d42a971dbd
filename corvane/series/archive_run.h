// The archive's part in obtaining series: recording the instrument answer
// and each series as soon as its answer is final, taking over the series
// that a stopped run archived, a replay's download step, which takes every
// series from the archive, and the end of both modes. Where a run chooses
// its mode: archive_start.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include <string_view>

#include "archive.h"
#include "series_commit.h"

namespace corvane {

// A replay's archive and what it met: the series whose archived file could
// not be read (each has become an error line).
struct ReplaySource {
  ArchiveReader reader;
  int64_t damagedSeries = 0;
};

// A resumed run's view of the stopped run's archive: by grid index, the
// series it holds (cleared for one that no longer reads back when taken).
struct ResumeSource {
  std::vector<bool> archived;
};

// Once the sweep has begun (instrument list in hand, outputs open): a
// recording run's archive gets its run.json, unless it continues a stopped
// run's, and then the instrument answer (a no-op in the other modes). Only
// from here on is the archive a stopped run's when the run stops.
void beginRecording(const SweepConfig& cfg);

// Archives series number index of the grid as obtained, once its answer
// is final (a no-op without an archive, and for a series taken from the
// stopped run). Called by the download step on the thread that obtains the
// series, in any order.
void archiveSeries(const SweepRun& run, int64_t index, const CandlesResult& got);

// When resuming and the stopped run archived series number index: fills got
// as a replay would, without request or pause, and returns true. False
// otherwise: the series is to be downloaded (and archived).
bool seriesFromStoppedRun(const SweepRun& run, int64_t index, CandlesResult* got);

// A replay's download step: each series from the archive, committed in grid
// order, without network or pauses.
void replaySeries(SweepRun& run);

// After the outputs are closed: archives the summary (the text printed on
// standard output) and writes the manifest when recording, marking the
// outputs that were cut short; returns what kept the archive from being
// complete or the replay from reading every series, or "".
std::string finishArchiveModes(const SweepRun& run, const std::string& printedSummary,
                               const OutputsComplete& outputs);

}  // namespace corvane
