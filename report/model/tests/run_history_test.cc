// Tests of what the history keeps of a run.

#include "run_history.h"

#include <gtest/gtest.h>

#include <cmath>

#include <sstream>
#include <string>
#include <vector>

namespace corvane {
namespace {

std::string line(const std::string& runAt, const std::string& symbol, const std::string& interval,
                 const std::string& threshold, const std::string& roi, int trades = 1) {
  return "{\"run_at\":\"" + runAt + "\",\"host\":\"h\",\"provider\":\"okx_public\",\"inst_id\":\"" +
         symbol + "\",\"interval\":\"" + interval +
         "\",\"strategy\":\"strategy1_baseline\",\"threshold\":" + threshold +
         ",\"candles\":300,\"metrics\":{\"trades\":" + std::to_string(trades) +
         ",\"wins\":" + std::to_string(trades) +
         ",\"losses\":0,\"win_rate\":1,\"realized_roi_pct\":" + roi +
         ",\"max_drawdown_pct\":0}}\n";
}

RunPoint run(const std::string& text, const std::string& source) {
  Report r;
  std::istringstream in(text);
  EXPECT_EQ(addResultsStream(r, source, in), "");
  return summarizeRun(r, source);
}

TEST(ReportHistory, ARunIsLabelledByItsEarliestStampAndKeepsItsFigures) {
  // Two shards stamped seconds apart; ROI that a plain sum would round off.
  const RunPoint p = run(line("2026-01-02T00:00:07Z", "A", "1h", "0.1", "0.1") +
                             line("2026-01-02T00:00:05Z", "B", "1h", "0.1", "0.2") +
                             line("2026-01-02T00:00:05Z", "B", "2h", "0.5", "-3.3"),
                         "runs/b");
  EXPECT_EQ(p.Label, "2026-01-02T00:00:05Z");
  EXPECT_EQ(p.Symbols, 2);
  EXPECT_EQ(p.Series, 3);
  EXPECT_EQ(p.Trades, 3);
  EXPECT_EQ(p.ROI, -3.0);
  // Per result line: -3 over 3 lines; 1h 0.1 holds 0.1 + 0.2 over 2 symbols.
  EXPECT_EQ(p.MeanROI, -1.0);
  EXPECT_EQ(p.StrategyROI.at("strategy1_baseline"), -1.0);
  // Its lines and trades; its mean per trade and rank come from the run's
  // ranking (verdict/run_ranks.h).
  const ComboPoint c = p.Combos.at(ComboKey{"strategy1_baseline", "1h", 0.1});
  EXPECT_EQ(c.Symbols, 2);
  EXPECT_EQ(c.Trades, 2);
  EXPECT_EQ(c.Rank, 0);
}

// A run of `symbols` symbols on 1h 0.1, each with the given ROI.
RunPoint universe(const std::string& runAt, int symbols, const std::string& roi) {
  std::string text;
  for (int i = 0; i < symbols; i++) {
    std::string symbol = "S";
    symbol += std::to_string(i);
    text += line(runAt, symbol, "1h", "0.1", roi);
  }
  RunPoint p = run(text, runAt);
  // As the run's ranking sets it: one trade a symbol, so its mean per trade
  // is the ROI of each; the only row, rank 1.
  ComboPoint& c = p.Combos.at(ComboKey{"strategy1_baseline", "1h", 0.1});
  c.ROI = std::stod(roi);
  c.Exact = ExactMean{static_cast<__int128>(std::llround(std::stod(roi) * 100)) * symbols, symbols};
  c.Rank = 1;
  c.Judged = true;
  return p;
}

TEST(ReportHistory, RunsCompareBySymbolAndFlagAChangeOfUniverse) {
  const std::vector<RunPoint> runs = {universe("2026-01-01T00:00:00Z", 40, "1"),
                                      universe("2026-01-02T00:00:00Z", 40, "2"),
                                      universe("2026-01-03T00:00:00Z", 30, "2"),
                                      universe("2026-01-04T00:00:00Z", 30, "-1")};
  const ComboKey key{"strategy1_baseline", "1h", 0.1};
  struct Case {
    size_t run;
    double sum, perSymbol;
  } cases[] = {{0, 40, 1}, {1, 80, 2}, {2, 60, 2}, {3, -30, -1}};
  for (const Case& k : cases) {
    EXPECT_EQ(runs[k.run].ROI, k.sum) << k.run;
    EXPECT_EQ(runs[k.run].MeanROI, k.perSymbol) << k.run;
  }
  const std::vector<UniverseChange> changes = universeChanges(runs);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].Run, 2u);
  EXPECT_EQ(changes[0].Before, 40);
  EXPECT_EQ(changes[0].After, 30);
  // Across runs, by mean ROI per trade: 1, 2, 2, -1; rank 1 in each. The
  // mean weighted by trades: (40 + 80 + 60 − 30) ÷ 140 = 1.0714….
  const std::vector<ComboHistory> h = comboHistories(runs);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Profitable, 3);
  EXPECT_EQ(h[0].Mean, 1.07);
  EXPECT_EQ(h[0].JudgedRuns, 4);
  EXPECT_FALSE(h[0].RarelyJudged);
  EXPECT_EQ(h[0].Worst, -1.0);
  EXPECT_EQ(h[0].Trades, 140);
  EXPECT_EQ(h[0].LatestRank, 1);
  EXPECT_EQ(h[0].MeanRank, 1);
}

TEST(ReportHistory, AcrossRunsTheMeanIsWeightedOverJudgedRunsAndRarelyJudgedRowsComeLast) {
  // Two combinations over four runs: A judged in every run (+1 on 10 trades,
  // then −1 on 30, 0 on 10, +2 on 50); B profitable in every run but judged
  // only in the last (+9 on 2 trades three times, then +0.5 on 40).
  const ComboKey a{"strategy1_baseline", "1h", 0.1}, b{"strategy1_baseline", "1h", 0.2};
  std::vector<RunPoint> runs(4);
  const double aMean[] = {1, -1, 0, 2}, bMean[] = {9, 9, 9, 0.5};
  const int64_t aTrades[] = {10, 30, 10, 50}, bTrades[] = {2, 2, 2, 40};
  for (size_t i = 0; i < runs.size(); ++i) {
    runs[i].Label = "2026-01-0" + std::to_string(i + 1) + "T00:00:00Z";
    runs[i].Combos[a] = ComboPoint{aMean[i], 5, aTrades[i], 1, true, "0.1",
                                   ExactMean{std::llround(aMean[i] * 100) * aTrades[i], aTrades[i]}};
    runs[i].Combos[b] = ComboPoint{bMean[i], 5, bTrades[i], 2, i == 3, "0.2",
                                   ExactMean{std::llround(bMean[i] * 100) * bTrades[i], bTrades[i]}};
  }
  const std::vector<ComboHistory> h = comboHistories(runs);
  ASSERT_EQ(h.size(), 2u);
  // A: (10 − 30 + 0 + 100) ÷ 100 = 0.8, judged in 4 of 4, first although
  // profitable in fewer runs than B.
  EXPECT_EQ(h[0].Key, a);
  EXPECT_EQ(h[0].Mean, 0.8);
  EXPECT_EQ(h[0].Profitable, 2);
  EXPECT_FALSE(h[0].RarelyJudged);
  // B: judged in 1 of 4 (fewer than half): its mean is that run's 20 ÷ 40,
  // not the +9 of the runs too few to judge; listed last, marked.
  EXPECT_EQ(h[1].Key, b);
  EXPECT_EQ(h[1].Mean, 0.5);
  EXPECT_EQ(h[1].JudgedRuns, 1);
  EXPECT_TRUE(h[1].RarelyJudged);
  EXPECT_EQ(h[1].Profitable, 4);
}

TEST(ReportHistory, AnIncompleteRunChangesNoUniverseAndIsNoMeanOfRuns) {
  // A stopped run of 15 symbols between two complete runs of 40: no change
  // of universe, and the mean over the complete runs' 0.01 and 0.06 is
  // 0.035, a half, to 0.04 (not the 0.03 of the floating-point mean).
  std::vector<RunPoint> runs = {universe("2026-01-01T00:00:00Z", 40, "0.01"),
                                universe("2026-01-02T00:00:00Z", 15, "5"),
                                universe("2026-01-03T00:00:00Z", 40, "0.06")};
  runs[1].Incomplete = "summary-0.json is empty";
  runs[1].Combos.clear();  // an incomplete run is not ranked
  EXPECT_TRUE(universeChanges(runs).empty());
  const std::vector<RunPoint> complete = completeRuns(runs);
  ASSERT_EQ(complete.size(), 2u);
  const std::vector<ComboHistory> h = comboHistories(complete);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Runs, 2);
  EXPECT_EQ(h[0].Mean, 0.04);
}

TEST(ReportHistory, RunsAreOrderedByInstantAndKeepTheirLabels) {
  // Hosts at +01:00 and -05:00 beside one at UTC: 10:10+01:00 is 09:10Z,
  // 04:20-05:00 is 09:20Z, so the UTC run at 09:30Z is the latest although
  // its text sorts first of the three.
  std::vector<RunPoint> runs = {
      run(line("2026-12-17T09:30:00Z", "A", "1h", "0.1", "1"), "runs/utc"),
      run(line("2026-12-17T10:10:00+01:00", "A", "1h", "0.1", "2"), "runs/paris"),
      run(line("2026-12-17T04:20:00-05:00", "A", "1h", "0.1", "3"), "runs/newyork"),
  };
  sortRuns(runs);
  std::vector<std::string> labels;
  for (const RunPoint& p : runs) labels.push_back(p.Label + " " + p.Source);
  EXPECT_EQ(labels, (std::vector<std::string>{"2026-12-17T10:10:00+01:00 runs/paris",
                                              "2026-12-17T04:20:00-05:00 runs/newyork",
                                              "2026-12-17T09:30:00Z runs/utc"}));
  // Within one run, the earliest stamp by instant labels it.
  const RunPoint shards = run(line("2026-12-17T09:30:00Z", "A", "1h", "0.1", "1") +
                                  line("2026-12-17T10:10:00+01:00", "B", "1h", "0.1", "1"),
                              "runs/two-hosts");
  EXPECT_EQ(shards.Label, "2026-12-17T10:10:00+01:00");
}

}  // namespace
}  // namespace corvane
