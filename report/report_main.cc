// corvane-report: turns the output files of one or more sweep runs into one
// self-contained HTML page. Exit status 0 when the page was written, 2 on a
// usage error or a file that cannot be read or written.

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "report_args.h"
#include "report_data.h"
#include "report_page.h"
#include "report_write.h"

namespace corvane {
namespace {

constexpr int kExitUsage = 2;

int fail(const std::string& message) {
  std::cerr << "corvane-report: " << message << "\n";
  return kExitUsage;
}

// True when `output` names one of the input files: writing the page would
// destroy the data it was drawn from.
bool overwritesAnInput(const ReportArgs& args) {
  if (args.Output == "-") return false;
  std::vector<std::string> inputs = args.Results;
  inputs.insert(inputs.end(), args.Trades.begin(), args.Trades.end());
  for (const std::string& input : inputs) {
    std::error_code ec;
    if (std::filesystem::equivalent(args.Output, input, ec) && !ec) return true;
  }
  return false;
}

int run(const std::vector<std::string>& argv) {
  ReportArgs args;
  if (std::string err = parseReportArgs(argv, &args); !err.empty()) {
    std::cerr << "corvane-report: " << err << "\n" << reportUsage();
    return kExitUsage;
  }
  if (args.Help) {
    std::cout << reportUsage();
    return 0;
  }
  if (overwritesAnInput(args)) {
    return fail("output " + args.Output + " is one of the input files");
  }
  Report report;
  for (const std::string& path : args.Results) {
    if (std::string err = addResultsFile(report, path); !err.empty()) return fail(err);
  }
  for (const std::string& path : args.Trades) {
    if (std::string err = addTradesFile(report, path); !err.empty()) return fail(err);
  }
  const std::string page = renderPage(report, PageOptions{args.Title});
  if (std::string err = writePage(args.Output, page); !err.empty()) return fail(err);
  return 0;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  return corvane::run(std::vector<std::string>(argv + 1, argv + argc));
}
