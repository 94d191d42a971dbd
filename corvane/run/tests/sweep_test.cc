// The sweep driver's own helpers: the run stamp in the local zone and the
// exchange's bar codes.

#include "sweep.h"

#include "exchange.h"

#include "progress.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace corvane {
namespace {

// Sets TZ for the length of a scope and restores it after.
struct ZoneScope {
  std::string old;
  bool had;
  explicit ZoneScope(const char* tz) {
    const char* v = std::getenv("TZ");
    had = v != nullptr;
    if (had) old = v;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneScope() {
    if (had) {
      setenv("TZ", old.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
};

TEST(RunAt, RFC3339InTheLocalZone) {
  // 2026-12-17T01:02:03Z
  const std::time_t t = 1797469323;
  struct Case {
    const char* tz;
    const char* want;
  };
  for (const Case& tc : {
           Case{"UTC0", "2026-12-17T01:02:03Z"},
           Case{"CST-8", "2026-12-17T09:02:03+08:00"},
           Case{"EST+5", "2026-12-16T20:02:03-05:00"},
           Case{"NST+3:30", "2026-12-16T21:32:03-03:30"},
           Case{"IST-5:30", "2026-12-17T06:32:03+05:30"},
           // A zone whose offset is zero at this instant, although it is not UTC.
           Case{"GMT0BST,M3.5.0/1,M10.5.0", "2026-12-17T01:02:03Z"},
       }) {
    ZoneScope zone(tc.tz);
    EXPECT_EQ(formatRunAt(t), tc.want) << tc.tz;
  }
}

TEST(Grid, BarCodes) {
  const char* want[] = {"1m", "3m", "5m", "15m", "30m", "1H", "2H"};
  ASSERT_EQ(intervals.size(), 7u);
  for (size_t i = 0; i < intervals.size(); i++) EXPECT_EQ(barCodeFor(intervals[i]), want[i]);
}

TEST(Progress, LineText) {
  struct Case {
    int64_t done;
    const char* symbol;
    double elapsed;
    int width;
    std::string want;
  };
  // 4 symbols x 7 intervals = 28 series.
  for (const Case& tc : {
           Case{0, "BTC-USDT-SWAP", 0.2, 200, "corvane 0/4 symbols | BTC-USDT-SWAP 1h | failed 2 | 00:00 elapsed"},
           // 14 of 28 series in 70 s: 70 s left.
           Case{14, "ETH-USDT-SWAP", 70, 200,
                "corvane 2/4 symbols | ETH-USDT-SWAP 1h | failed 2 | 01:10 elapsed | ~01:10 left"},
           Case{1, "A", 3725, 200, "corvane 0/4 symbols | A 1h | failed 2 | 1:02:05 elapsed | ~27:56:15 left"},
           // Cut to the terminal's width less one, so the line never wraps.
           Case{0, "BTC-USDT-SWAP", 0, 21, "corvane 0/4 symbols "},
           // Control characters from the exchange never reach the terminal.
           Case{0, "X\x1b]0;t\x07\xc2\x9b", 0, 200, "corvane 0/4 symbols | X?]0;t?? 1h | failed 2 | 00:00 elapsed"},
       }) {
    EXPECT_EQ(progressText(tc.done, 4, 7, tc.symbol, "1h", 2, tc.elapsed, tc.width), tc.want) << tc.symbol;
  }
}

}  // namespace
}  // namespace corvane
