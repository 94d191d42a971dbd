// The candles of one series from a run's archives. See chart_archive.h.

#include "chart_archive.h"

#include <dirent.h>

#include <algorithm>
#include <cstdint>

#include "answer_caps.h"
#include "candle_answer.h"

namespace corvane {

namespace {

// The shard number of an archive directory's name: 0 for "archive", i for
// "archive-<i>", -1 for any other name.
int64_t archiveShard(const std::string& name) {
  if (name == "archive") return 0;
  const std::string prefix = "archive-";
  if (name.size() <= prefix.size() || name.size() > prefix.size() + 9 ||
      name.compare(0, prefix.size(), prefix) != 0) {
    return -1;
  }
  int64_t n = 0;
  for (size_t i = prefix.size(); i < name.size(); i++) {
    if (name[i] < '0' || name[i] > '9') return -1;
    n = n * 10 + (name[i] - '0');
  }
  return n;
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
      CandlesResult got = candlesFromBody(s.body);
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
