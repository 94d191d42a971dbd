// Which files make up which run. A directory given to corvane-report is one
// run: the files of all its shards as the recipes write them
// (results-*.jsonl, trades-*.jsonl, summary-*.json), or the files of a whole
// run as the README's commands and the demo write them (sweep.jsonl,
// trades.jsonl, summary.json). The files given directly, with their -trades
// files, are one run together.
#pragma once

#include <string>
#include <vector>

namespace corvane {

struct RunSource {
  std::string Name;  // the directory, or "" for the files given directly
  std::vector<std::string> Results;
  std::vector<std::string> Trades;
  std::vector<std::string> Summaries;
};

// The runs of the command line's inputs (`paths`: files and run
// directories; `trades`: the -trades files), directories in the order given
// and the files given directly (if any) after them, those in byte order of
// their names. Returns an error text for a
// directory that cannot be listed or a -trades file given with no results
// file beside it.
std::string runSources(const std::vector<std::string>& paths, const std::vector<std::string>& trades,
                       std::vector<RunSource>* out);

// The files of a run directory, by the names the recipes give them, each
// kind in shard order (results-2 before results-10). An error text naming
// both when two files of one kind have the same shard number
// (results-0.jsonl and results-00.jsonl), or when a whole run's files and a
// shard's are both there, as none may be left out unsaid.
std::string listRunDirectory(const std::string& dir, RunSource* out);

// The files of a run that may rightly hold no line: the results and trades
// files of a shard whose summary (summary-N.json in the run directory, or
// beside a results-N.jsonl named directly; summary.json for the whole run
// of a directory) counts no series, as a shard without symbols writes them.
// Sorted, each once.
std::vector<std::string> filesMeantEmpty(const RunSource& run);

// When two of the runs' files are one file (the same device and inode, by
// whatever names), an error text naming both; "" otherwise. Names that do
// not exist are left for the reading to report.
std::string sameFileTwice(const std::vector<RunSource>& runs);

}  // namespace corvane
