// The run's output files and standard output: opening both files without
// losing earlier ones when either cannot be opened, closing them, printing
// the summary, and the texts that name what did not reach its destination.
#pragma once

#include <string>

#include "records.h"

namespace corvane {

// The results writer and, when a trades file was asked for, the trades
// writer (fd -1 otherwise).
struct OutputFiles {
  LineWriter results;
  LineWriter trades;
  bool wantTrades = false;
};

struct OpenedOutputs {
  OutputFiles files;
  std::string err;  // "open <path>: <reason>" or "truncate …"; nothing is open then
};

// Opens (creating with 0666 before the umask when missing) the results file
// and, when tradesOut is not empty, the trades file, write-only; only once
// both are open is either truncated, and only regular files are. When
// either cannot be opened, existing files are left as they were and a
// results file this call created is removed again.
OpenedOutputs openOutputs(const std::string& out, const std::string& tradesOut);

// Closes a writer's file: "" or "close <path>: <reason>".
std::string closeOutput(LineWriter& w);

// Writes the summary text to standard output and flushes it: "" or
// "write /dev/stdout: <reason>".
std::string printSummary(const std::string& text);

// Closes standard output, which can still report a write that failed late:
// "" or "write /dev/stdout: <reason>".
std::string closeStandardOutput();

// "encode <path>: skipped <N> unencodable record(s) (NaN or infinite value)"
// for the records a writer left out, or "" when there were none.
std::string skippedNotice(const LineWriter& w);

}  // namespace corvane
