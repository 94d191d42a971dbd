// Whether a run read is shown whole. See run_completeness.h.

#include "run_completeness.h"

#include <sys/stat.h>

#include "chart_archive.h"
#include "format.h"
#include "run_summary.h"

namespace corvane {

namespace {

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

const InputFile* resultsFileOf(const Report& model, const std::string& path) {
  for (const InputFile& f : model.Files) {
    if (!f.IsTrades && f.Path == path) return &f;
  }
  return nullptr;
}

// Why one results file is not shown whole by its summary; "" when it is,
// or when a file given by name has no summary to check.
std::string resultsFileReason(const RunSource& run, const Report& model,
                              const std::string& results) {
  const bool inDirectory = !run.Name.empty();
  const std::string summaryPath = summaryPathOf(results);
  if (summaryPath.empty()) return "";
  const std::string summaryName = baseName(summaryPath);
  const SummaryCounts s = readSummaryCounts(summaryPath);
  if (!s.Exists) return inDirectory ? "no " + summaryName : "";
  if (!s.Problem.empty()) return summaryName + " " + s.Problem;
  const InputFile* f = resultsFileOf(model, results);
  if (f == nullptr) return "";
  const int64_t combos = f->Records - f->ErrorRecords;
  if (combos == s.Combos && f->ErrorRecords == s.Failed && f->MetricTrades == s.Trades) return "";
  return summaryName + " counts " + formatCount(s.Combos) + " result lines, " +
         formatCount(s.Failed) + " failed series and " + formatCount(s.Trades) + " trades; " +
         baseName(results) + " holds " + formatCount(combos) + ", " +
         formatCount(f->ErrorRecords) + " and " + formatCount(f->MetricTrades);
}

}  // namespace

std::string incompleteReason(const RunSource& run, const Report& model) {
  for (const std::string& results : run.Results) {
    if (std::string why = resultsFileReason(run, model, results); !why.empty()) return why;
  }
  if (run.Name.empty()) return "";
  // A summary whose results file is missing: a shard whose lines are gone.
  for (const std::string& summary : run.Summaries) {
    bool hasResults = false;
    for (const std::string& results : run.Results) hasResults |= summaryPathOf(results) == summary;
    if (!hasResults) return baseName(summary) + " without its results file";
  }
  for (const std::string& archive : archiveDirsIn(run.Name)) {
    if (!exists(archive + "/manifest.json")) return baseName(archive) + " has no manifest.json";
  }
  return "";
}

}  // namespace corvane
