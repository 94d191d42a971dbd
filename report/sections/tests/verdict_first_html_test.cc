// Tests of the verdict drawn first and of the track record's section: the
// word, pick and interval as the verdict gives them, texts from the files
// escaped, the pairs newest first with the pooled line, and no count of
// pairs "beaten" without an interval.

#include "verdict_first_html.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(VerdictFirstHTML, WordPickIntervalAndReason) {
  PageVerdict p;
  p.Word = kNoEdge;
  p.Pick = "strategy1_baseline 15m <0.15>";
  p.JudgedRows = 92;
  p.Mean = 4.52;
  p.Low = -0.4;
  p.High = 9.44;
  p.Chance = 0.23;
  p.Reason = "The best of 92 rows does no better than chance would.";
  const std::string html = verdictFirstHTML(p, Verdict{});
  EXPECT_EQ(html.rfind("<section id=\"verdict\" class=\"verdict noedge\" data-word=\"No edge\"", 0),
            0u);
  EXPECT_NE(html.find("data-mean=\"4.52\" data-low=\"-0.4\" data-high=\"9.44\" data-chance=\"0.23\""),
            std::string::npos);
  EXPECT_NE(html.find("strategy1_baseline 15m &lt;0.15&gt;"), std::string::npos);
  EXPECT_NE(html.find("+4.52</b> per trade gross (90 %, adjusted for the best of 92: -0.40 … +9.44)"),
            std::string::npos);
  EXPECT_NE(html.find("<p class=\"reason\">The best of 92 rows does no better than chance would.</p>"),
            std::string::npos);
  // Too little to tell: no pick to name.
  PageVerdict none;
  none.Word = kTooLittleToTell;
  none.Reason = "No row can be judged.";
  const std::string empty = verdictFirstHTML(none, Verdict{});
  EXPECT_NE(empty.find("class=\"verdict unknown\""), std::string::npos);
  EXPECT_EQ(empty.find("class=\"pick\""), std::string::npos);
}

TEST(VerdictFirstHTML, TrackRecordNewestFirstWithThePooledLine) {
  TrackRecord t;
  TrackPair older, newer;
  older.PickedRun = "2026-01-01T00:00:00Z";
  older.NextRun = "2026-01-02T00:00:00Z";
  older.Pick = "A 1h 0.1";
  older.InSampleMean = 7.68;
  older.Trades = 24;
  older.Mean = 3.02;
  older.Low = 1;
  older.High = 5;
  older.PoolTrades = 300;
  older.PoolMean = 2.5;
  older.CumulativePick = 3.02;
  older.CumulativePool = 2.5;
  newer = older;
  newer.PickedRun = "2026-01-02T00:00:00Z";
  newer.NextRun = "2026-01-03T00:00:00Z";
  newer.Pick = "B 1h 0.2";
  newer.Mean = 3.08;
  t.Pairs = {older, newer};
  t.Pooled.Runs = 2;
  t.Pooled.Trades = 48;
  t.Pooled.Mean = 3.05;
  t.Pooled.Low = 1.5;
  t.Pooled.High = 4.5;
  const std::string html = trackRecordHTML(t, Verdict{});
  const size_t b = html.find("<td class=\"combo\">B 1h 0.2"), a = html.find("<td class=\"combo\">A 1h 0.1");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(b, a);  // newest first
  EXPECT_NE(html.find("+7.68"), std::string::npos);  // in sample beside it
  EXPECT_NE(html.find("+1.00 … +5.00"), std::string::npos);
  EXPECT_NE(html.find("data-key=\"track_pooled\" data-mean=\"3.05\" data-low=\"1.5\" data-high=\"4.5\""),
            std::string::npos);
  EXPECT_NE(html.find("Pooled over 2 runs followed"), std::string::npos);
  EXPECT_NE(html.find("<svg class=\"track-chart\""), std::string::npos);
  EXPECT_EQ(html.find("Market median move"), std::string::npos);  // no archive, no column
  EXPECT_EQ(html.find("beat"), std::string::npos);
}

}  // namespace
}  // namespace corvane
