// Tests of the history of runs: what is kept of a run, the order of the
// combinations across runs, and how run directories are listed.

#include "report_history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "report_runs.h"

namespace corvane {
namespace {

// Builds one results line for a single symbol, interval and threshold. Every trade is a win, and
// host, provider and strategy are fixed.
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

// Reads the text as one run; any parse error fails the test before the run is summarized.
RunPoint run(const std::string& text, const std::string& source) {
  Report r;
  std::istringstream in(text);
  EXPECT_EQ(addResultsStream(r, source, in), "");
  return summarizeRun(r, source);
}

// The label is the earliest stamp (00:00:05), not the first line's. There are 2 symbols, 3 series
// (A/1h, B/1h, B/2h) and 3 trades. The ROI is compared exactly: 0.1 + 0.2 − 3.3 must come out at
// −3.0, and 1h/0.1 at 0.3, which a plain double sum of 0.1 and 0.2 would miss.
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
  EXPECT_EQ(p.StrategyROI.at("strategy1_baseline"), -3.0);
  EXPECT_EQ(p.Combos.at(ComboKey{"strategy1_baseline", "1h", 0.1}).ROI, 0.3);
}

// The runs are given out of order; after sorting by label, run "a" (day 1) is first and "c" (day
// 3) is last.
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
  // The 2h row is looked for only after the consistency section starts, then checked to come after
  // a 1h row.
  const size_t bigWin = html.find("<td>2h</td>", html.find("id=\"consistency\""));
  ASSERT_NE(steady, std::string::npos);
  ASSERT_NE(bigWin, std::string::npos);
  EXPECT_LT(steady, bigWin);
  // 1h gains in all three runs; 2h gains only in the run with 90.
  EXPECT_NE(html.find("data-profitable=\"3\">3 of 3"), std::string::npos);
  EXPECT_NE(html.find("data-profitable=\"1\">1 of 3"), std::string::npos);
  // Since the previous run: 1h went from 3 to 1, 2h from -1 to -2.
  const size_t changes = html.find("id=\"changes\"");
  EXPECT_NE(html.find(">-2.00</td></tr>", changes), std::string::npos);
  // The history page carries no script element.
  EXPECT_EQ(html.find("<script"), std::string::npos);
}

// Lists a run directory: only results-N and trades-N files count, ordered by number (2 before 10),
// while results-x, results.jsonl and report.html are ignored.
TEST(ReportRuns, DirectoryFilesInShardOrderAndEmptyShards) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / "corvane-report-run-dir";
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const char* name : {"results-10.jsonl", "results-2.jsonl", "trades-2.jsonl",
                           "trades-10.jsonl", "summary-2.json", "summary-10.json",
                           "results-x.jsonl", "report.html", "results.jsonl"}) {
    std::ofstream(dir / name) << "";
  }
  // summary-2 reports 0 combinations and both summaries report 0 trades. So results-2 and both
  // trades files are empty as meant, while results-10 is not, since its summary has 24
  // combinations.
  std::ofstream(dir / "summary-2.json") << "{\"symbols\":0,\"combos\":0,\"failed\":0,\"trades\":0}";
  std::ofstream(dir / "summary-10.json") << "{\"symbols\":1,\"combos\":24,\"failed\":0,\"trades\":0}";
  RunSource run;
  ASSERT_EQ(listRunDirectory(dir.string(), &run), "");
  const std::string d = dir.string() + "/";
  EXPECT_EQ(run.Results, (std::vector<std::string>{d + "results-2.jsonl", d + "results-10.jsonl"}));
  EXPECT_EQ(run.Trades, (std::vector<std::string>{d + "trades-2.jsonl", d + "trades-10.jsonl"}));
  // This list is expected in plain string order, so trades-10 comes before trades-2.
  EXPECT_EQ(filesMeantEmpty(run),
            (std::vector<std::string>{d + "results-2.jsonl", d + "trades-10.jsonl",
                                      d + "trades-2.jsonl"}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane
