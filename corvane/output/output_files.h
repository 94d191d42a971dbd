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

// Gives each of descriptors 0, 1 and 2 that is closed /dev/null, opened
// for reading only, so that no file the run opens becomes standard input,
// output or error, and a write to a closed standard output or error fails
// (the summary then with "write /dev/stdout: bad file descriptor"). Called
// first thing, before anything is opened.
void holdClosedStandardDescriptors();

// Opens (creating with 0666 before the umask when missing) the results file
// and, when tradesOut is not empty, the trades file, write-only; only once
// both are open is either truncated, and only regular files are. When
// either cannot be opened, existing files are left as they were and a
// results file this call created is removed again.
//
// Outputs that are one regular file (the same device and inode: a path
// named twice, /dev/stdout, or the file standard output was redirected to)
// write through one open file description, standard output's own when it
// is one of them, so that their lines and the summary follow each other in
// the order written instead of overwriting each other. A writer that shares
// another's descriptor does not own it (LineWriter::ownsFd). Standard
// output's file is written as the shell left it: never truncated, its
// offset not moved, its append mode kept, so that what the shell wrote
// there before the run stays.
OpenedOutputs openOutputs(const std::string& out, const std::string& tradesOut);

// Closes a writer's file when the writer owns its descriptor: "" or
// "close <path>: <reason>".
std::string closeOutput(LineWriter& w);

// Whether the trades writer writes through the results writer's descriptor
// (the two paths name one file).
bool tradesShareResults(const OutputFiles& files);

// Whether w writes through standard output's descriptor (its file is the
// one standard output goes to).
bool writesThroughStandardOutput(const LineWriter& w);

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
