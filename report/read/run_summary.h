// The summaries of a run: the file the sweep prints its summary to at the
// very end of a run (summary-N.json beside results-N.jsonl, summary.json
// beside sweep.jsonl, as the recipes and the README's commands write them),
// read for the counts that show its results file whole.
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

// The summary that belongs to a results file by the recipes' names: the
// same directory and shard number; "" for a results file named otherwise.
std::string summaryPathOf(const std::string& resultsPath);

// What a summary counts of its results file: result lines (combos), error
// lines (failed) and the trades of the result lines' metrics (trades).
struct SummaryCounts {
  bool Exists = false;   // false: no file under the name
  std::string Problem;   // why it counts nothing: "is empty", "is not valid JSON", …
  int64_t Combos = 0;
  int64_t Failed = 0;
  int64_t Trades = 0;
};
SummaryCounts readSummaryCounts(const std::string& path);

}  // namespace corvane
