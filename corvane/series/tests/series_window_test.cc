// The reorder window of the concurrent download: series finished in any
// order are handed on in grid order, each as soon as all earlier ones are,
// and never more than the capacity are held.

#include "series_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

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
  SeriesWindow w = newSeriesWindow(5, 8);
  while (windowMayAdmit(w)) windowAdmit(w);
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
  SeriesWindow w = newSeriesWindow(10, 3);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(windowMayAdmit(w));
  for (int i = 0; i < 3; i++) windowAdmit(w);
  EXPECT_FALSE(windowMayAdmit(w));
  ASSERT_TRUE(windowFinish(w, 1, failedWith("")));
  ASSERT_TRUE(windowFinish(w, 2, failedWith("")));
  handOn(w);
  EXPECT_FALSE(windowMayAdmit(w)) << "series 0 still holds up 1 and 2";
  ASSERT_TRUE(windowFinish(w, 0, failedWith("")));
  EXPECT_EQ(handOn(w).size(), 3u);
  EXPECT_TRUE(windowMayAdmit(w));
}

TEST(SeriesWindow, RefusesSeriesItDoesNotHold) {
  SeriesWindow w = newSeriesWindow(3, 2);
  windowAdmit(w);
  EXPECT_FALSE(windowFinish(w, 1, failedWith("not admitted")));
  EXPECT_FALSE(windowFinish(w, -1, failedWith("negative")));
  ASSERT_TRUE(windowFinish(w, 0, failedWith("first")));
  EXPECT_FALSE(windowFinish(w, 0, failedWith("twice")));
  EXPECT_EQ(handOn(w), std::vector<std::string>{"0:first"});
  EXPECT_FALSE(windowFinish(w, 0, failedWith("handed on")));
}

TEST(SeriesWindow, EmptySweepIsCompleteAtOnce) {
  SeriesWindow w = newSeriesWindow(0, 64);
  EXPECT_FALSE(windowMayAdmit(w));
  EXPECT_TRUE(windowComplete(w));
}

}  // namespace
}  // namespace corvane
