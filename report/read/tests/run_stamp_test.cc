// Tests of run stamps as instants: the offsets a host writes, the texts
// that are no stamp, and the order of stamps from hosts in other zones.

#include "run_stamp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace corvane {
namespace {

TEST(RunStamp, InstantsOfStampsWithTheirOffsets) {
  struct Case {
    std::string stamp;
    int64_t seconds;
    int32_t nanos;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"1969-12-31T23:59:59Z", -1, 0},
      {"2000-03-01T00:00:00Z", 951868800, 0},            // after a leap day of a 400th year
      {"2026-12-17T10:10:00+01:00", 1797498600, 0},      // 09:10Z
      {"2026-12-17T09:30:00Z", 1797499800, 0},
      {"2026-12-17T09:30:00+00:00", 1797499800, 0},
      {"2024-02-29T12:00:00-05:30", 1709227800, 0},      // 17:30Z
      {"1970-01-01T00:00:00.25Z", 0, 250000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    StampInstant at;
    ASSERT_TRUE(stampInstant(c.stamp, &at));
    EXPECT_EQ(at.Seconds, c.seconds);
    EXPECT_EQ(at.Nanos, c.nanos);
  }
  for (const char* text : {"", "r", "2026-12-17", "2026-12-17T09:30:00", "2026-12-17 09:30:00Z",
                           "2026-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2026-12-17T24:00:00Z",
                           "2026-12-17T09:30:00+1:00", "2026-12-17T09:30:00Z ",
                           "2026-12-17T09:30:00.Z", "２026-12-17T09:30:00Z"}) {
    StampInstant at;
    EXPECT_FALSE(stampInstant(text, &at)) << text;
  }
}

TEST(RunStamp, OrderIsByInstantThenText) {
  std::vector<std::string> stamps = {
      "2026-12-17T09:30:00Z",       // 09:30Z
      "2026-12-17T10:10:00+01:00",  // 09:10Z: earlier, though its text sorts after
      "2026-12-17T04:20:00-05:00",  // 09:20Z
      "2026-12-17T09:30:00+00:00",  // the same instant as the first: by text
      "not a stamp",
  };
  std::sort(stamps.begin(), stamps.end(),
            [](const std::string& a, const std::string& b) { return runStampLess(a, b); });
  EXPECT_EQ(stamps, (std::vector<std::string>{"not a stamp", "2026-12-17T10:10:00+01:00",
                                              "2026-12-17T04:20:00-05:00",
                                              "2026-12-17T09:30:00+00:00",
                                              "2026-12-17T09:30:00Z"}));
}

// Runs of equal earliest stamps are ordered by their source's name: the
// history's last run is the one shown in detail, whatever order the
// directories were given in.
TEST(RunStamp, RunsOfEqualStampsAreOrderedByTheirSource) {
  const char* t = "2026-12-17T09:30:00Z";
  EXPECT_TRUE(runOrderLess(t, "runs/a", t, "runs/b"));
  EXPECT_FALSE(runOrderLess(t, "runs/b", t, "runs/a"));
  EXPECT_FALSE(runOrderLess(t, "runs/a", t, "runs/a"));
  // A later stamp is later whatever the names.
  EXPECT_TRUE(runOrderLess(t, "runs/z", "2026-12-17T09:31:00Z", "runs/a"));
  // The same instant written twice: by the stamp's text first.
  EXPECT_TRUE(runOrderLess("2026-12-17T09:30:00+00:00", "runs/z", t, "runs/a"));
}

}  // namespace
}  // namespace corvane
