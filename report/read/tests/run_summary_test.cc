// Tests of a run's summaries: which summary belongs to a results file, and
// what a summary file counts or why it counts nothing.

#include "run_summary.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corvane {
namespace {

TEST(RunSummary, TheSummaryOfAResultsFileByTheRecipesNames) {
  EXPECT_EQ(summaryPathOf("runs/a/results-3.jsonl"), "runs/a/summary-3.json");
  EXPECT_EQ(summaryPathOf("results-00.jsonl"), "summary-00.json");
  EXPECT_EQ(summaryPathOf("/x/sweep.jsonl"), "/x/summary.json");
  EXPECT_EQ(summaryPathOf("results-a.jsonl"), "");
  EXPECT_EQ(summaryPathOf("mine.jsonl"), "");
}

TEST(RunSummary, CountsOrWhyNone) {
  // The process id in the name keeps test processes that run at the same time from sharing one
  // directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("corvane-summary-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    const char* text;  // nullptr: no file
    bool exists;
    const char* problem;
    int64_t combos, failed, trades;
  };
  // Text that is only whitespace counts as empty. A negative count is treated as no count, so
  // "failed": -1 reports "failed" as missing.
  const std::vector<Case> cases{
      {nullptr, false, "", 0, 0, 0},
      {"", true, "is empty", 0, 0, 0},
      {" \n", true, "is empty", 0, 0, 0},
      {"{\n  \"combos\": 48,", true, "is not a JSON object", 0, 0, 0},
      {"[1]", true, "is not a JSON object", 0, 0, 0},
      {"{\"combos\":48,\"failed\":1}", true, "has no count \"trades\"", 48, 1, 0},
      {"{\"combos\":48,\"failed\":-1,\"trades\":3}", true, "has no count \"failed\"", 48, 0, 0},
      {"{\n  \"run_at\": \"r\",\n  \"combos\": 48,\n  \"failed\": 1,\n  \"trades\": 30\n}\n", true,
       "", 48, 1, 30},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    // Each case reads its own file, named by its index. The first case's file is never written,
    // which is what makes it absent.
    const std::string path = (dir / ("summary-" + std::to_string(i) + ".json")).string();
    if (c.text != nullptr) std::ofstream(path) << c.text;
    const SummaryCounts s = readSummaryCounts(path);
    EXPECT_EQ(s.Exists, c.exists) << i;
    EXPECT_EQ(s.Problem, c.problem) << i;
    // Counts are compared only when there is no problem, so the counts listed for the problem rows
    // are not checked.
    if (!s.Problem.empty()) continue;
    EXPECT_EQ(s.Combos, c.combos) << i;
    EXPECT_EQ(s.Failed, c.failed) << i;
    EXPECT_EQ(s.Trades, c.trades) << i;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane
