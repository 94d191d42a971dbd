// The sweep driver: the run stamp, and the sweep loop that downloads every
// series of the universe, backtests it over the sweep grid (schema.h) and
// writes the results, the trades and the summary.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "output_files.h"
#include "progress.h"
#include "records.h"
#include "schema.h"

namespace corvane {

// Candles asked for per series.
inline constexpr int64_t kCandleRequestSize = 300;

// The exchange's bar code of an interval label of the grid ("1h" -> "1H").
std::string_view barCodeFor(std::string_view interval);

// t in the local time zone as RFC 3339 to the second: "2006-01-02T15:04:05+08:00",
// or with a single Z when the local offset at t is zero.
std::string formatRunAt(std::time_t t);

// The machine's host name, or "" when it cannot be read.
std::string hostName();

struct ArchiveWriter;
struct ReplaySource;

struct SweepConfig {
  std::vector<std::string> symbols;
  std::string runAt;
  std::string host;
  std::string out;
  std::string tradesOut;
  int64_t shard = 0;
  int64_t shards = 1;
  // When recording: the archive each committed series is kept in.
  std::shared_ptr<ArchiveWriter> archive;
  // When replaying: the archive every series comes from instead.
  std::shared_ptr<ReplaySource> replay;
  // Candle requests a second for the concurrent download; 0: the serial one.
  double rate = 0;
};

// One sweep between its series: the output writers, the summary so far and
// the progress line.
struct SweepRun {
  const SweepConfig* cfg = nullptr;
  OutputFiles out;
  Summary sum;
  Progress progress;
  int64_t seriesDone = 0;  // series committed
};

struct CandlesResult;

// Writes one series' lines, in grid order: one error line for a failed
// download (counted in Failed), else the 24 result lines of the backtests
// and, when asked for, their trades, added into the summary. When the run
// records an archive, the series goes into it here, in grid order.
void commitSeries(SweepRun& run, const std::string& symbol, std::string_view interval,
                  const CandlesResult& got);

// Runs the whole sweep, prints the summary on standard output and closes
// it. Returns the exit status: 0 after a complete run, 1 when a record or
// the summary could not be written or encoded, the archive could not be
// written or a replayed series could not be read (each cause named on
// standard error after the summary), 2 when an output file could not be
// opened.
int runSweep(const SweepConfig& cfg);

}  // namespace corvane
