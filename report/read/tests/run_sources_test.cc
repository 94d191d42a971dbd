// Tests of which files make up a run: a run directory's files in shard
// order, and the shards whose summary says they are empty.

#include "run_sources.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corvane {
namespace {

// Every data file here is empty, and shard 10's files sort before shard 2's as text. The expected
// lists therefore show that results and trades come in numeric shard order (2, then 10). They also
// show that results-x.jsonl, results.jsonl and report.html are listed as neither results nor
// trades.
TEST(ReportRuns, DirectoryFilesInShardOrderAndEmptyShards) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / "corvane-report-run-dir";
  // The directory has a fixed name, so it is cleared first; files left from an earlier run of this
  // test would otherwise join the listing.
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const char* name : {"results-10.jsonl", "results-2.jsonl", "trades-2.jsonl",
                           "trades-10.jsonl", "summary-2.json", "summary-10.json",
                           "results-x.jsonl", "report.html", "results.jsonl"}) {
    // The temporary stream closes at the end of this statement, so each file exists on disk before
    // the next name is written.
    std::ofstream(dir / name) << "";
  }
  // These overwrite the empty summaries: shard 2 counts no symbols at all, and shard 10 counts 24
  // combos but no trades.
  std::ofstream(dir / "summary-2.json") << "{\"symbols\":0,\"combos\":0,\"failed\":0,\"trades\":0}";
  std::ofstream(dir / "summary-10.json") << "{\"symbols\":1,\"combos\":24,\"failed\":0,\"trades\":0}";
  RunSource run;
  ASSERT_EQ(listRunDirectory(dir.string(), &run), "");
  const std::string d = dir.string() + "/";
  EXPECT_EQ(run.Results, (std::vector<std::string>{d + "results-2.jsonl", d + "results-10.jsonl"}));
  EXPECT_EQ(run.Trades, (std::vector<std::string>{d + "trades-2.jsonl", d + "trades-10.jsonl"}));
  // Shard 2's summary explains both of its files, but shard 10's summary explains only its trades
  // file, since it counted 24 combos. Unlike run.Trades, this list is in plain text order, so
  // trades-10 comes before trades-2.
  EXPECT_EQ(filesMeantEmpty(run),
            (std::vector<std::string>{d + "results-2.jsonl", d + "trades-10.jsonl",
                                      d + "trades-2.jsonl"}));
  fs::remove_all(dir);
}

// Files of one kind whose numbers differ only by leading zeros clash. The error names the first
// two clashing names in text order, even when a third name (summary-1.json) is also shard 1. A
// results file and a trades file of the same shard do not clash, as the last case shows.
TEST(ReportRuns, TwoFilesOfOneShardAreRefusedNamingBoth) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / "corvane-report-shard-clash";
  struct Case {
    std::vector<std::string> names;
    // The loop adds the "run directory DIR: " prefix, and an empty err means the listing must
    // succeed.
    std::string err;  // after "run directory DIR: "
  } cases[] = {
      {{"results-0.jsonl", "results-00.jsonl"},
       "results-0.jsonl and results-00.jsonl are both shard 0; keep one of them"},
      {{"results-7.jsonl", "trades-07.jsonl", "trades-7.jsonl"},
       "trades-07.jsonl and trades-7.jsonl are both shard 7; keep one of them"},
      {{"results-1.jsonl", "summary-1.json", "summary-001.json", "summary-01.json"},
       "summary-001.json and summary-01.json are both shard 1; keep one of them"},
      {{"results-0.jsonl", "results-10.jsonl", "results-010.jsonl"},
       "results-010.jsonl and results-10.jsonl are both shard 10; keep one of them"},
      {{"results-0.jsonl", "results-1.jsonl", "trades-0.jsonl", "summary-0.json"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names.front() + " " + c.names.back());
    // Each case gets a fresh directory, so no case sees the files of the one before.
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const std::string& name : c.names) std::ofstream(dir / name) << "";
    RunSource run;
    const std::string err = listRunDirectory(dir.string(), &run);
    EXPECT_EQ(err, c.err.empty() ? "" : "run directory " + dir.string() + ": " + c.err);
  }
  fs::remove_all(dir);
}

// sweep.jsonl, trades.jsonl and summary.json make up a whole run, and other entries such as
// report.html and an entry named archive are left out. The error cases show that mixing a
// whole-run file with a shard file is refused, naming one file of each kind.
TEST(ReportRuns, AWholeRunsFilesAreARunDirectory) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / "corvane-report-whole-run";
  const std::string d = dir.string() + "/";
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> results, trades, summaries;
    std::string err;  // after "run directory DIR: "
  } cases[] = {
      {{"sweep.jsonl", "trades.jsonl", "summary.json", "report.html", "archive"},
       {"sweep.jsonl"}, {"trades.jsonl"}, {"summary.json"}, ""},
      {{"sweep.jsonl"}, {"sweep.jsonl"}, {}, {}, ""},
      {{"sweep.jsonl", "results-0.jsonl"}, {}, {}, {},
       "sweep.jsonl (a whole run) and results-0.jsonl (a shard) cannot both be this run; "
       "keep one kind"},
      {{"summary.json", "trades.jsonl", "trades-3.jsonl", "results-3.jsonl"}, {}, {}, {},
       "summary.json (a whole run) and results-3.jsonl (a shard) cannot both be this run; "
       "keep one kind"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names.front() + " " + c.names.back());
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const std::string& name : c.names) std::ofstream(dir / name) << "";
    RunSource run;
    const std::string err = listRunDirectory(dir.string(), &run);
    if (!c.err.empty()) {
      EXPECT_EQ(err, "run directory " + dir.string() + ": " + c.err);
      // An error case checks only the message; the lists filled before the error are not compared.
      continue;
    }
    ASSERT_EQ(err, "");
    // The run's lists hold full paths, the directory joined with "/" and the name, so expected
    // names get the same prefix.
    const auto paths = [&](const std::vector<std::string>& names) {
      std::vector<std::string> out;
      for (const std::string& name : names) out.push_back(d + name);
      return out;
    };
    EXPECT_EQ(run.Results, paths(c.results));
    EXPECT_EQ(run.Trades, paths(c.trades));
    EXPECT_EQ(run.Summaries, paths(c.summaries));
  }
  // The summary of a run without symbols: its empty files are meant so.
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "sweep.jsonl") << "";
  std::ofstream(dir / "trades.jsonl") << "";
  // With zero symbols counted, both data files of the whole run are reported as meant to be empty.
  std::ofstream(dir / "summary.json") << "{\"symbols\":0,\"combos\":0,\"failed\":0,\"trades\":0}";
  RunSource run;
  ASSERT_EQ(listRunDirectory(dir.string(), &run), "");
  EXPECT_EQ(filesMeantEmpty(run), (std::vector<std::string>{d + "sweep.jsonl", d + "trades.jsonl"}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane
