// The trades that the charts mark. See chart_trades.h.

#include "chart_trades.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <map>
#include <set>

#include "line_reader.h"
#include "ranking.h"
#include "record_lines.h"

namespace corvane {

namespace {

// The instrument id of a line in the sweep's own shape ("inst_id":"..."
// with no escape in the value), or false when the line has another shape
// and must be read whole to tell.
bool plainInstId(std::string_view line, std::string_view* id) {
  static constexpr std::string_view kKey = "\"inst_id\":\"";
  const void* at = ::memmem(line.data(), line.size(), kKey.data(), kKey.size());
  if (at == nullptr) return false;
  const size_t from = static_cast<size_t>(static_cast<const char*>(at) - line.data()) + kKey.size();
  const size_t to = line.find('"', from);
  if (to == std::string_view::npos) return false;
  *id = line.substr(from, to - from);
  return id->find('\\') == std::string_view::npos;
}

// Whether the line may be a trade of one of the series: false only for a
// line of the sweep's own shape whose instrument has no chart.
bool mayHold(std::string_view line, const std::set<std::string, std::less<>>& ids) {
  std::string_view id;
  return !plainInstId(line, &id) || ids.count(id) != 0;
}

ChartTrade chartTrade(const TradeLine& t) {
  return ChartTrade{t.Side,      t.EntryTime, t.ExitTime,    t.EntryPrice, t.ExitPrice,
                    t.EntryRSI, t.EntryHist, t.RealizedROI, t.ExitReason};
}

ChartRow& rowOf(std::vector<ChartRow>& rows, const TradeLine& t) {
  for (ChartRow& r : rows) {
    if (r.Strategy == t.Strategy && r.Threshold == t.Threshold) return r;
  }
  rows.push_back(ChartRow{t.Strategy, t.Threshold, {}});
  return rows.back();
}

void addTrade(const std::vector<ChartPick>& picks, const std::map<SeriesRef, size_t>& bySeries,
              std::vector<std::vector<ChartRow>>& rows, const TradeLine& t) {
  auto it = bySeries.find(SeriesRef{t.InstID, t.Interval});
  if (it == bySeries.end()) return;
  const ChartPick& p = picks[it->second];
  std::vector<ChartRow>& chart = rows[it->second];
  if (p.AllCombos) {
    rowOf(chart, t).Trades.push_back(chartTrade(t));
    return;
  }
  for (size_t i = 0; i < p.Combos.size(); i++) {
    if (p.Combos[i].Strategy == t.Strategy && p.Combos[i].Threshold == t.Threshold) {
      chart[i].Trades.push_back(chartTrade(t));
      return;
    }
  }
}

}  // namespace

std::string readChartTrades(const std::vector<std::string>& tradesFiles,
                            const std::vector<ChartPick>& picks,
                            std::vector<std::vector<ChartRow>>* rows) {
  rows->assign(picks.size(), {});
  std::map<SeriesRef, size_t> bySeries;
  for (size_t i = 0; i < picks.size(); i++) {
    bySeries.emplace(picks[i].Series, i);
    for (const ComboKey& k : picks[i].Combos) {
      (*rows)[i].push_back(ChartRow{k.Strategy, k.Threshold, {}});
    }
  }
  if (picks.empty()) return "";
  std::set<std::string, std::less<>> ids;
  for (const ChartPick& p : picks) ids.insert(p.Series.InstID);
  TradeLine line;
  for (const std::string& path : tradesFiles) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "read " + path + ": " + std::strerror(errno);
    std::string err = readLines(fd, [&](std::string_view text, bool overlong) {
      if (overlong || !mayHold(text, ids)) return;
      if (!parseTradeLine(text, &line).empty() || !line.HasChartFields) return;
      addTrade(picks, bySeries, *rows, line);
    });
    ::close(fd);
    if (!err.empty()) return "read " + path + ": " + err;
  }
  for (size_t i = 0; i < picks.size(); i++) {
    if (!picks[i].AllCombos) continue;
    const std::string& interval = picks[i].Series.Interval;
    std::stable_sort((*rows)[i].begin(), (*rows)[i].end(),
                     [&interval](const ChartRow& a, const ChartRow& b) {
                       return comboGridLess(ComboKey{a.Strategy, interval, a.Threshold},
                                            ComboKey{b.Strategy, interval, b.Threshold});
                     });
  }
  return "";
}

}  // namespace corvane
