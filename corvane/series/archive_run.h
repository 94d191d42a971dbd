// The archive's part in obtaining series: recording the instrument answer,
// a replay's download step, which takes every series from the archive, and
// the end of both modes. Where a run chooses its mode: archive_start.h.
#pragma once

#include <cstdint>
#include <string>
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

// Archives the instrument answer of a recording run (a no-op otherwise).
void recordInstruments(const SweepConfig& cfg, std::string_view body);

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
