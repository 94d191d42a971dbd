// The candles of one series from a run's archives. See chart_archive.h.

#include "chart_archive.h"

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "answer_caps.h"
#include "candle_answer.h"
#include "candle_paging.h"

namespace corvane {

namespace {

// n of a name part that is all decimal digits (1 to 9 of them); false for
// any other part.
bool digitsValue(std::string_view s, int64_t* n) {
  if (s.empty() || s.size() > 9) return false;
  *n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    *n = *n * 10 + (c - '0');
  }
  return true;
}

// True for a Kubernetes object uid as the API writes it: 8-4-4-4-12
// lowercase hexadecimal digits.
bool isUid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); i++) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = s[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The shard number of an archive directory by the names corvane's examples
// and the recipes of deploy/ give it, or -1 for any other name:
//   archive              0, a whole run's
//   archive-<i>          i, a shard's (also in the recipes' sweep directories)
//   archive-<i>-of-<n>   i, of a sweep in n shards (GNU parallel)
//   archive-<job>_<i>    i, task i of Slurm array job <job>
//   archive-<uid>-<i>    i, index i of the Kubernetes Job of that uid
int64_t archiveShard(std::string_view name) {
  if (name == "archive") return 0;
  if (!name.starts_with("archive-")) return -1;
  const std::string_view key = name.substr(8);
  int64_t shard = 0;
  int64_t other = 0;
  if (digitsValue(key, &shard)) return shard;
  if (const size_t of = key.find("-of-"); of != std::string_view::npos) {
    if (digitsValue(key.substr(0, of), &shard) && digitsValue(key.substr(of + 4), &other) &&
        shard < other) {
      return shard;
    }
    return -1;
  }
  if (const size_t underscore = key.find('_'); underscore != std::string_view::npos) {
    if (digitsValue(key.substr(0, underscore), &other) &&
        digitsValue(key.substr(underscore + 1), &shard)) {
      return shard;
    }
    return -1;
  }
  if (key.size() > 37 && key[36] == '-' && isUid(key.substr(0, 36)) &&
      digitsValue(key.substr(37), &shard)) {
    return shard;
  }
  return -1;
}

std::string seriesName(const std::string& instId, const std::string& interval) {
  return "series " + instId + "/" + interval;
}

}  // namespace

ChartArchives openChartArchives(const std::vector<std::string>& dirs) {
  ChartArchives a;
  a.Given = static_cast<int64_t>(dirs.size());
  for (const std::string& dir : dirs) {
    // The caps of a replay: a body the sweep would refuse is not drawn.
    OpenedReplay o = openReplay(dir, {.instruments = kInstrumentBodyCap, .series = kCandleBodyCap});
    if (!o.err.empty()) {
      a.Errors.push_back(o.err);
    } else {
      // A deep run's series hold all their pages, each within the cap.
      o.reader.caps.series = keptAnswerCap(o.reader.run.candles);
      a.Readers.push_back(std::move(o.reader));
      a.Readers.back().instrumentsBody.clear();
      a.Readers.back().instrumentsBody.shrink_to_fit();
    }
  }
  return a;
}

std::vector<std::string> archiveDirsIn(const std::string& dir) {
  std::vector<std::pair<int64_t, std::string>> found;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {};
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    const int64_t shard = archiveShard(name);
    if (shard < 0) continue;
    const std::string path = dir + (dir.ends_with('/') ? "" : "/") + name;
    DIR* sub = ::opendir(path.c_str());
    if (sub == nullptr) continue;
    ::closedir(sub);
    found.emplace_back(name == "archive" ? -1 : shard, path);
  }
  ::closedir(d);
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

ArchivedCandles readArchivedCandles(const ChartArchives& a, const std::string& instId,
                                    const std::string& interval) {
  ArchivedCandles out;
  const SeriesKey key{instId, interval, 1};
  for (const ArchiveReader& r : a.Readers) {
    if (!holdsSeries(r, key)) continue;
    ArchivedSeries s = readSeries(r, key);
    if (!s.err.empty()) {
      out.err = std::move(s.err);
    } else if (!s.error.empty()) {
      out.err = seriesName(instId, interval) + ": the run got no candles: " + s.error;
    } else if (s.bodyTooLarge) {
      out.err = seriesName(instId, interval) + ": " + kBodyTooLarge;
    } else {
      CandlesResult got = candlesFromKeptPages(s.body, r.run.candles, kCandleBodyCap);
      if (!got.err.empty()) {
        out.err = seriesName(instId, interval) + ": " + got.err;
      } else {
        out.Candles = std::move(got.candles);
      }
    }
    return out;
  }
  out.err = seriesName(instId, interval) + " is in none of the archives given";
  return out;
}

}  // namespace corvane
