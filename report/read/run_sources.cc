// Which files make up which run. See run_sources.h.

#include "run_sources.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <utility>

#include "schema.h"

namespace corvane {

namespace {

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The shard number in NAME-<digits>SUFFIX, or -1 when the name has another
// shape.
long shardNumber(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return -1;
  }
  const std::string_view digits =
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.size() > 9) return -1;
  long n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The names a whole (unsharded) run's files have when written by the
// commands of the README and the demo.
const std::string kWholeResults = "sweep.jsonl";
const std::string kWholeTrades = "trades.jsonl";
const std::string kWholeSummary = "summary.json";

std::string joinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

std::string listRunDirectory(const std::string& dir, RunSource* out) {
  *out = RunSource{dir, {}, {}, {}};
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return "open " + dir + ": " + std::strerror(errno);
  std::map<long, std::string> results, trades, summaries;
  std::string clash;  // the first two names of one shard, in name order
  const auto add = [&](std::map<long, std::string>& kind, long n, const std::string& name) {
    auto [it, added] = kind.emplace(n, name);
    if (added) return;
    const std::string text = std::min(it->second, name) + " and " + std::max(it->second, name) +
                             " are both shard " + std::to_string(n);
    if (clash.empty() || text < clash) clash = text;
    it->second = std::min(it->second, name);
  };
  std::set<std::string> whole;  // the files of an unsharded run, by name
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (long n = shardNumber(name, "results-", ".jsonl"); n >= 0) add(results, n, name);
    if (long n = shardNumber(name, "trades-", ".jsonl"); n >= 0) add(trades, n, name);
    if (long n = shardNumber(name, "summary-", ".json"); n >= 0) add(summaries, n, name);
    if (name == kWholeResults || name == kWholeTrades || name == kWholeSummary) whole.insert(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return "read " + dir + ": " + std::strerror(err);
  // Two files of one kind that claim one shard cannot both be that shard,
  // and reading both would count its series twice: which one belongs to
  // the run is for the user to say. The same holds for the files of a
  // whole run beside those of shards.
  if (!clash.empty()) {
    return "run directory " + dir + ": " + clash + "; keep one of them";
  }
  const bool sharded = !results.empty() || !trades.empty() || !summaries.empty();
  if (!whole.empty() && sharded) {
    std::set<std::string> shardFiles;
    for (const auto* kind : {&results, &trades, &summaries}) {
      for (const auto& [n, name] : *kind) shardFiles.insert(name);
    }
    return "run directory " + dir + ": " + *whole.begin() + " (a whole run) and " +
           *shardFiles.begin() + " (a shard) cannot both be this run; keep one kind";
  }
  if (whole.count(kWholeResults)) out->Results.push_back(joinPath(dir, kWholeResults));
  if (whole.count(kWholeTrades)) out->Trades.push_back(joinPath(dir, kWholeTrades));
  if (whole.count(kWholeSummary)) out->Summaries.push_back(joinPath(dir, kWholeSummary));
  for (const auto& [n, name] : results) out->Results.push_back(joinPath(dir, name));
  for (const auto& [n, name] : trades) out->Trades.push_back(joinPath(dir, name));
  for (const auto& [n, name] : summaries) out->Summaries.push_back(joinPath(dir, name));
  return "";
}

namespace {

// The summary of a shard, or null when it cannot be read as JSON.
nlohmann::json readSummary(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return nlohmann::json::parse(text, nullptr, false);
}

// summary[key] == 0.
bool countsNone(const nlohmann::json& summary, std::string_view key) {
  if (!summary.is_object()) return false;
  auto it = summary.find(key);
  return it != summary.end() && it->is_number_unsigned() && it->get<uint64_t>() == 0;
}

}  // namespace

std::vector<std::string> filesMeantEmpty(const RunSource& run) {
  std::set<std::string> summaries(run.Summaries.begin(), run.Summaries.end());
  // Files named directly as the recipes name them: the summary beside them.
  for (const std::string& path : run.Results) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const long shard = shardNumber(path.substr(dir.size()), "results-", ".jsonl");
    if (shard >= 0) summaries.insert(dir + "summary-" + std::to_string(shard) + ".json");
  }
  std::set<std::string> out;
  for (const std::string& path : summaries) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = path.substr(dir.size());
    const long shard = shardNumber(name, "summary-", ".json");
    if (shard < 0 && name != kWholeSummary) continue;
    const std::string number = std::to_string(shard);
    const std::string results = shard < 0 ? kWholeResults : "results-" + number + ".jsonl";
    const std::string trades = shard < 0 ? kWholeTrades : "trades-" + number + ".jsonl";
    const nlohmann::json summary = readSummary(path);
    const bool noSeries = countsNone(summary, keys::combos) && countsNone(summary, keys::failed);
    if (noSeries) out.insert(dir + results);
    if (noSeries || countsNone(summary, keys::trades)) out.insert(dir + trades);
  }
  return std::vector<std::string>(out.begin(), out.end());
}

std::string runSources(const std::vector<std::string>& paths, const std::vector<std::string>& trades,
                       std::vector<RunSource>* out) {
  out->clear();
  RunSource given;
  for (const std::string& path : paths) {
    if (!isDirectory(path)) {
      given.Results.push_back(path);
      continue;
    }
    RunSource run;
    if (std::string err = listRunDirectory(path, &run); !err.empty()) return err;
    out->push_back(std::move(run));
  }
  given.Trades = trades;
  // The files given directly are taken in byte order of their names, not
  // in the order given: the shards of one sweep give the same page, and the
  // same messages, in any order.
  std::sort(given.Results.begin(), given.Results.end());
  std::sort(given.Trades.begin(), given.Trades.end());
  if (given.Results.empty() && !given.Trades.empty()) {
    return "-trades files go with results files given by name; a run directory brings its own";
  }
  if (!given.Results.empty()) out->push_back(std::move(given));
  return "";
}

std::string sameFileTwice(const std::vector<RunSource>& runs) {
  std::map<std::pair<dev_t, ino_t>, std::string> seen;
  const auto check = [&](const std::string& path) -> std::string {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return "";
    auto [it, added] = seen.emplace(std::make_pair(st.st_dev, st.st_ino), path);
    if (added) return "";
    return it->second + " and " + path + " are the same file";
  };
  for (const RunSource& run : runs) {
    for (const auto* list : {&run.Results, &run.Trades, &run.Summaries}) {
      for (const std::string& path : *list) {
        if (std::string err = check(path); !err.empty()) return err;
      }
    }
  }
  return "";
}

}  // namespace corvane
