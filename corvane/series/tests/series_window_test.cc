// The reorder window of the concurrent download: series finished in any
// order are handed on in grid order, each as soon as all earlier ones are,
// and never more than the capacity are held.

#include "series_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

constexpr size_t kNoByteLimit = SIZE_MAX;

CandlesResult failedWith(const std::string& err) {
  CandlesResult r;
  r.err = err;
  return r;
}

std::vector<std::string> handOn(SeriesWindow& w) {
  std::vector<std::string> seen;
  windowHandOnReady(w, [&seen](int64_t index, CandlesResult& got) {
    seen.push_back(std::to_string(index) + ":" + got.err);
  });
  return seen;
}

TEST(SeriesWindow, HandsOnInGridOrderAsSoonAsTheHeadIsFinished) {
  SeriesWindow w = newSeriesWindow(5, 8, kNoByteLimit);
  while (windowMayAdmit(w, 0)) windowAdmit(w);
  EXPECT_EQ(w.nextToAdmit, 5);

  ASSERT_TRUE(windowFinish(w, 2, failedWith("c")));
  ASSERT_TRUE(windowFinish(w, 1, failedWith("b")));
  EXPECT_EQ(handOn(w), std::vector<std::string>{});  // 0 still missing
  ASSERT_TRUE(windowFinish(w, 0, failedWith("a")));
  auto onlyFirst = [](int64_t index, CandlesResult&) { EXPECT_EQ(index, 0); };
  EXPECT_EQ(windowHandOnReady(w, onlyFirst, 1), 1);
  EXPECT_EQ(handOn(w), (std::vector<std::string>{"1:b", "2:c"}));
  ASSERT_TRUE(windowFinish(w, 4, failedWith("e")));
  EXPECT_EQ(handOn(w), std::vector<std::string>{});
  EXPECT_FALSE(windowComplete(w));
  ASSERT_TRUE(windowFinish(w, 3, failedWith("d")));
  EXPECT_EQ(handOn(w), (std::vector<std::string>{"3:d", "4:e"}));
  EXPECT_TRUE(windowComplete(w));
}

TEST(SeriesWindow, HoldsAtMostItsCapacityWhileTheHeadIsMissing) {
  SeriesWindow w = newSeriesWindow(10, 3, kNoByteLimit);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(windowMayAdmit(w, 0));
  for (int i = 0; i < 3; i++) windowAdmit(w);
  EXPECT_FALSE(windowMayAdmit(w, 0));
  ASSERT_TRUE(windowFinish(w, 1, failedWith("")));
  ASSERT_TRUE(windowFinish(w, 2, failedWith("")));
  handOn(w);
  EXPECT_FALSE(windowMayAdmit(w, 0)) << "series 0 still holds up 1 and 2";
  ASSERT_TRUE(windowFinish(w, 0, failedWith("")));
  EXPECT_EQ(handOn(w).size(), 3u);
  EXPECT_FALSE(windowMayAdmit(w, 0)) << "handed on, not yet written";
  windowRelease(w, 2);
  EXPECT_TRUE(windowMayAdmit(w, 0));
  windowAdmit(w);
  windowAdmit(w);
  EXPECT_FALSE(windowMayAdmit(w, 0));
}

// A result holding n candles.
CandlesResult withCandles(size_t n) {
  CandlesResult r;
  r.candles.resize(n);
  return r;
}

TEST(SeriesWindow, BoundsTheBytesHeldAndAlwaysLetsTheEarliestSeriesThrough) {
  const size_t limit = 1 << 20;
  const size_t big = (600 << 10) / sizeof(Candle);  // a result of about 600 KiB
  SeriesWindow w = newSeriesWindow(10, 64, limit);
  EXPECT_EQ(windowAdmit(w), 0);
  EXPECT_TRUE(windowMayAdmit(w, 0));
  EXPECT_FALSE(windowMayAdmit(w, limit)) << "bytes still arriving count";
  EXPECT_TRUE(windowMayStart(w, 0, limit)) << "the earliest series always starts";
  EXPECT_EQ(windowAdmit(w), 1);
  ASSERT_TRUE(windowFinish(w, 1, withCandles(big)));
  EXPECT_GE(w.heldBytes, seriesBytes(withCandles(big)));
  EXPECT_TRUE(windowMayAdmit(w, 0));
  EXPECT_EQ(windowAdmit(w), 2);
  ASSERT_TRUE(windowFinish(w, 2, withCandles(big)));
  // Over the limit: no admission, and no start but the earliest series'.
  EXPECT_FALSE(windowMayAdmit(w, 0));
  EXPECT_FALSE(windowMayStart(w, 1, 0));
  EXPECT_TRUE(windowMayStart(w, 0, 0));
  ASSERT_TRUE(windowFinish(w, 0, withCandles(big)));
  EXPECT_EQ(handOn(w).size(), 3u);
  // Handed on but not written (a slow reader): still held, and no series
  // is the earliest one any more, so nothing starts.
  EXPECT_FALSE(windowMayAdmit(w, 0));
  EXPECT_FALSE(windowMayStart(w, 3, 0));
  windowRelease(w, 2);
  EXPECT_TRUE(windowMayAdmit(w, 0));
  windowRelease(w, 3);
  EXPECT_EQ(w.heldBytes, 0u);
  // Alone in the window a series is admitted whatever is arriving.
  EXPECT_TRUE(windowMayAdmit(w, SIZE_MAX / 2));
}

TEST(SeriesWindow, RefusesSeriesItDoesNotHold) {
  SeriesWindow w = newSeriesWindow(3, 2, kNoByteLimit);
  windowAdmit(w);
  EXPECT_FALSE(windowFinish(w, 1, failedWith("not admitted")));
  EXPECT_FALSE(windowFinish(w, -1, failedWith("negative")));
  ASSERT_TRUE(windowFinish(w, 0, failedWith("first")));
  EXPECT_FALSE(windowFinish(w, 0, failedWith("twice")));
  EXPECT_EQ(handOn(w), std::vector<std::string>{"0:first"});
  EXPECT_FALSE(windowFinish(w, 0, failedWith("handed on")));
}

TEST(SeriesWindow, EmptySweepIsCompleteAtOnce) {
  SeriesWindow w = newSeriesWindow(0, 64, kNoByteLimit);
  EXPECT_FALSE(windowMayAdmit(w, 0));
  EXPECT_TRUE(windowComplete(w));
}

}  // namespace
}  // namespace corvane
