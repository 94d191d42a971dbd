// The sweep driver: the fixed sweep grid, the run stamp, and the sweep loop
// that downloads every series of the universe, backtests it over the grid and
// writes the results, the trades and the summary.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The sweep grid, in iteration order. barCodes[i] is the exchange's bar code
// of intervals[i]; the records always carry the interval label.
inline constexpr std::array<std::string_view, 7> intervals = {"1m", "3m", "5m", "15m",
                                                              "30m", "1h", "2h"};
inline constexpr std::array<std::string_view, 7> barCodes = {"1m", "3m", "5m", "15m",
                                                             "30m", "1H", "2H"};
inline constexpr std::array<std::string_view, 3> strategies = {
    "strategy1_baseline", "strategy1_refined", "strategy2_baseline"};
inline constexpr std::array<double, 8> thresholds = {0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.4, 0.5};
inline constexpr int64_t kCandleRequestSize = 300;
inline constexpr char kProvider[] = "okx_public";

// The exchange's bar code of an interval label of the grid ("1h" -> "1H").
std::string_view barCodeFor(std::string_view interval);

// t in the local time zone as RFC 3339 to the second: "2006-01-02T15:04:05+08:00",
// or with a single Z when the local offset at t is zero.
std::string formatRunAt(std::time_t t);

// The machine's host name, or "" when it cannot be read.
std::string hostName();

struct SweepConfig {
  std::vector<std::string> symbols;
  std::string runAt;
  std::string host;
  std::string out;
  std::string tradesOut;
  int64_t shard = 0;
  int64_t shards = 1;
};

// Runs the whole sweep, prints the summary on standard output and closes
// it. Returns the exit status: 0 after a complete run, 1 when a record or
// the summary could not be written or encoded (each cause named on standard
// error after the summary), 2 when an output file could not be opened.
int runSweep(const SweepConfig& cfg);

}  // namespace corvane
