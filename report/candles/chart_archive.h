// The candles of one series, read from the archives of a run (one per
// shard) through the sweep program's own archive reader and candle answer
// decoding, with the caps and digest checks of a replay: a chart shows the
// candles exactly as the backtester saw them, or says why it cannot.
#pragma once

#include <string>
#include <vector>

#include "archive.h"
#include "market.h"

namespace corvane {

// The archives of a run, opened once. Archives that cannot be opened are
// kept as errors ("archive DIR: reason"); the rest are searched in order.
struct ChartArchives {
  std::vector<ArchiveReader> Readers;
  std::vector<std::string> Errors;
  int64_t Given = 0;  // directories given
};

ChartArchives openChartArchives(const std::vector<std::string>& dirs);

// The archive directories of a run directory, by the names corvane's
// examples and the recipes of deploy/ give them: "archive", "archive-<i>",
// "archive-<i>-of-<n>", "archive-<job>_<i>" and "archive-<uid>-<i>" (i, n
// and job decimal digits, uid a Kubernetes uid), in shard order ("archive"
// first, then by name within a shard). Nothing when dir cannot be listed.
std::vector<std::string> archiveDirsIn(const std::string& dir);

// One series as the backtester saw it: the candles in ascending opening
// time, or the reason there is nothing to draw (err): the archives do not
// hold the series, its file is damaged, or the run got no usable candles
// for it (the series' error, as its error line says).
struct ArchivedCandles {
  std::vector<Candle> Candles;
  std::string err;
};

ArchivedCandles readArchivedCandles(const ChartArchives& a, const std::string& instId,
                                    const std::string& interval);

}  // namespace corvane
