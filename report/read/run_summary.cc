// The summaries of a run. See run_summary.h.

#include "run_summary.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string_view>

#include "schema.h"

namespace corvane {

namespace {

// True only for a nonempty run of ASCII digits; leading zeros are allowed.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The count under `key`, a whole number of at least 0; false when absent.
bool countOf(const nlohmann::json& summary, std::string_view key, int64_t* out) {
  auto it = summary.find(key);
  // The JSON reader stores a nonnegative whole number as unsigned. So a negative count, a fraction
  // such as 1.5, a string or null all fail here.
  if (it == summary.end() || !it->is_number_unsigned()) return false;
  const uint64_t n = it->get<uint64_t>();
  // A count above INT64_MAX cannot be held in the int64 fields, so it is refused as if absent.
  if (n > static_cast<uint64_t>(INT64_MAX)) return false;
  *out = static_cast<int64_t>(n);
  return true;
}

}  // namespace

std::string summaryPathOf(const std::string& resultsPath) {
  const size_t slash = resultsPath.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : resultsPath.substr(0, slash + 1);
  const std::string_view name = std::string_view(resultsPath).substr(dir.size());
  // The shard digits are kept as written: dir/results-07.jsonl gives dir/summary-07.json. A name
  // with no slash gives a summary name with no directory.
  if (name == "sweep.jsonl") return dir + "summary.json";
  constexpr std::string_view prefix = "results-", suffix = ".jsonl";
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return "";
  }
  const std::string_view shard =
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (!allDigits(shard)) return "";
  return dir + "summary-" + std::string(shard) + ".json";
}

SummaryCounts readSummaryCounts(const std::string& path) {
  SummaryCounts out;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Only a missing file (ENOENT) counts as no summary. Any other open failure means the file is
    // there but unreadable, and Problem carries the system's reason.
    out.Exists = errno != ENOENT;
    if (out.Exists) out.Problem = std::string("cannot be read: ") + std::strerror(errno);
    return out;
  }
  out.Exists = true;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    out.Problem = "cannot be read";
    return out;
  }
  // A file of only whitespace gets its own reason before parsing, so it reads as empty rather than
  // as bad JSON.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    out.Problem = "is empty";
    return out;
  }
  // With exceptions off, bad JSON yields a discarded value instead of a throw.
  const nlohmann::json summary = nlohmann::json::parse(text, nullptr, false);
  if (summary.is_discarded() || !summary.is_object()) {
    out.Problem = "is not a JSON object";
    return out;
  }
  // Counts are read in the order combos, failed, trades. The first one missing or invalid stops
  // the loop: Problem names that key, and the later counts stay at 0.
  for (const auto& [key, count] : {std::pair{keys::combos, &out.Combos},
                                   std::pair{keys::failed, &out.Failed},
                                   std::pair{keys::trades, &out.Trades}}) {
    if (!countOf(summary, key, count)) {
      out.Problem = "has no count \"" + std::string(key) + "\"";
      return out;
    }
  }
  return out;
}

}  // namespace corvane
