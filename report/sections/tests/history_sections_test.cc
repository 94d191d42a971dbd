// Tests of the history sections: the order of the combinations across
// runs and the changes since the previous run.

#include "history_sections.h"

#include <gtest/gtest.h>

#include <sstream>

#include "run_ranks.h"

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
  RunPoint p = summarizeRun(r, source);
  addRunRanks(rankCombinations(r), p);
  return p;
}

TEST(ReportHistory, TheSteadyWinnerStandsAboveTheOneBigWin) {
  // 1h/0.1 wins a little every run; 2h/0.5 wins big once and loses twice.
  std::vector<RunPoint> runs = {
      run(line("2026-01-03T00:00:00Z", "A", "1h", "0.1", "1") +
              line("2026-01-03T00:00:00Z", "A", "2h", "0.5", "-2"),
          "c"),
      run(line("2026-01-01T00:00:00Z", "A", "1h", "0.1", "2") +
              line("2026-01-01T00:00:00Z", "A", "2h", "0.5", "90"),
          "a"),
      run(line("2026-01-02T00:00:00Z", "A", "1h", "0.1", "3") +
              line("2026-01-02T00:00:00Z", "A", "2h", "0.5", "-1"),
          "b"),
  };
  sortRuns(runs);
  EXPECT_EQ(runs.front().Source, "a");
  EXPECT_EQ(runs.back().Source, "c");
  const std::string html = historyHTML(runs);
  const size_t steady = html.find("<td>1h</td>");
  const size_t bigWin = html.find("<td>2h</td>", html.find("id=\"consistency\""));
  ASSERT_NE(steady, std::string::npos);
  ASSERT_NE(bigWin, std::string::npos);
  EXPECT_LT(steady, bigWin);
  EXPECT_NE(html.find("data-profitable=\"3\">3 of 3"), std::string::npos);
  EXPECT_NE(html.find("data-profitable=\"1\">1 of 3"), std::string::npos);
  // Since the previous run: 1h went from 3 to 1, 2h from -1 to -2.
  const size_t changes = html.find("id=\"changes\"");
  EXPECT_NE(html.find(">-2.00</td></tr>", changes), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
}

TEST(ReportHistory, SameFiguresPerSymbolOnAnotherUniverseAndNeverTradedRowsFolded) {
  // 40 symbols then 30, each at +1 on 1h 0.1: the sum falls from 40 to 30,
  // the ROI per symbol stays 1. 2h 0.5 and 2h 0.4 never trade.
  std::vector<RunPoint> runs;
  for (const auto& [runAt, symbols] : {std::pair{"2026-01-01T00:00:00Z", 40},
                                       std::pair{"2026-01-02T00:00:00Z", 30}}) {
    std::string text;
    for (int i = 0; i < symbols; i++) {
      const std::string s = std::string("S").append(std::to_string(i));
      text += line(runAt, s, "1h", "0.1", "1") + line(runAt, s, "2h", "0.5", "0", 0) +
              line(runAt, s, "2h", "0.4", "0", 0);
    }
    runs.push_back(run(text, runAt));
  }
  const std::string html = historyHTML(runs);
  EXPECT_NE(html.find("<tr class=\"universe\"><td colspan=\"9\">Universe changed: 40 → 30 "
                      "symbols</td></tr>"),
            std::string::npos);
  const size_t changes = html.find("id=\"changes\"");
  EXPECT_NE(html.find("Universe changed: 40 → 30 symbols; the figures are per trade.", changes),
            std::string::npos);
  EXPECT_NE(html.find("No combination of both runs moved.", changes), std::string::npos);
  const size_t consistency = html.find("id=\"consistency\"");
  EXPECT_EQ(html.find("<td>2h</td>", consistency), std::string::npos);
  EXPECT_NE(html.find("data-never-traded=\"2\">2 combinations never traded in any run: "
                      "strategy1_baseline · 2h · 0.4, strategy1_baseline · 2h · 0.5."),
            std::string::npos);
  // ROI per result line: (40 + 0 + 0) / 120 and 30 / 90, both 0.33.
  EXPECT_EQ(runs[0].MeanROI, 0.33);
  EXPECT_EQ(runs[1].MeanROI, 0.33);
}

TEST(ReportHistory, RanksFollowTheRankingsRule) {
  // 2h 0.5: +50 a trade on 2 symbols, too few to judge. 1h 0.05 and 0.1:
  // the same lines, +1 a trade on 5 symbols × 6 trades: judged, one row.
  // By ROI per symbol 2h would rank first; by the ranking's rule 1h does.
  std::vector<RunPoint> runs;
  for (const char* runAt : {"2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"}) {
    std::string text;
    for (int i = 0; i < 5; i++) {
      const std::string s = std::string("S").append(std::to_string(i));
      text += line(runAt, s, "1h", "0.05", "6", 6) + line(runAt, s, "1h", "0.1", "6", 6);
      if (i < 2) text += line(runAt, s, "2h", "0.5", "50");
    }
    runs.push_back(run(text, runAt));
  }
  const std::string html = historyHTML(runs);
  const size_t consistency = html.find("id=\"consistency\"");
  // Rank now and mean rank: 1 for the judged row (its thresholds named as
  // the ranking names them), 2 for the row too few to judge.
  EXPECT_NE(html.find("<td class=\"n\">0.05 = 0.1</td>", consistency), std::string::npos);
  EXPECT_NE(html.find("<td class=\"n pos\">+1.00</td><td class=\"n pos\">+1.00</td>"
                      "<td class=\"n\">1</td><td class=\"n\">1.0</td>",
                      consistency),
            std::string::npos);
  EXPECT_NE(html.find("<td class=\"n pos\">+50.00</td><td class=\"n pos\">+50.00</td>"
                      "<td class=\"n\">2</td><td class=\"n\">2.0</td>",
                      consistency),
            std::string::npos);
  // The merged threshold is no row of its own.
  EXPECT_EQ(html.find("<td class=\"n\">0.1</td>", consistency), std::string::npos);
}

}  // namespace
}  // namespace corvane

