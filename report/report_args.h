// The command line of corvane-report.
#pragma once

#include <string>
#include <vector>

namespace corvane {

struct ReportArgs {
  std::vector<std::string> Results;    // positional arguments, in order
  std::vector<std::string> Trades;     // every -trades value, in order
  std::vector<std::string> Archives;   // every -archive value, in order
  std::vector<std::string> Series;     // every -series value, in order
  std::string Output = "report.html";  // "-" writes to standard output
  bool OutputGiven = false;            // -o was given
  std::string JSON;                    // -json: the figures as JSON ("-": standard output)
  std::string Title = "corvane sweep report";
  double FeePct = 0;    // -fee-pct: per side, % of notional
  bool HasFee = false;
  bool Help = false;
};

// Parses the arguments after the program name. Options take one or two
// dashes and their value either after "=" or as the next argument; they may
// stand before, between or after the results files, and "--" ends them.
// Returns an error text for an unknown option, a missing value or no
// results file (unless help was asked for).
std::string parseReportArgs(const std::vector<std::string>& argv, ReportArgs* out);

std::string reportUsage();

}  // namespace corvane
