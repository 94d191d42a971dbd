// Tests of which files make up a run: a run directory's files in shard
// order, and the shards whose summary says they are empty.

#include "run_sources.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace corvane {
namespace {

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
  std::ofstream(dir / "summary-2.json") << "{\"symbols\":0,\"combos\":0,\"failed\":0,\"trades\":0}";
  std::ofstream(dir / "summary-10.json") << "{\"symbols\":1,\"combos\":24,\"failed\":0,\"trades\":0}";
  RunSource run;
  ASSERT_EQ(listRunDirectory(dir.string(), &run), "");
  const std::string d = dir.string() + "/";
  EXPECT_EQ(run.Results, (std::vector<std::string>{d + "results-2.jsonl", d + "results-10.jsonl"}));
  EXPECT_EQ(run.Trades, (std::vector<std::string>{d + "trades-2.jsonl", d + "trades-10.jsonl"}));
  EXPECT_EQ(filesMeantEmpty(run),
            (std::vector<std::string>{d + "results-2.jsonl", d + "trades-10.jsonl",
                                      d + "trades-2.jsonl"}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane
