// The trades that the charts mark. See chart_trades.h.

#include "chart_trades.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "line_reader.h"
#include "ranking.h"
#include "record_lines.h"

namespace corvane {

namespace {

// Whether every byte of id stands for itself inside any JSON writer's
// string, so that a line that does not hold "id" as such cannot be a trade
// of it.
bool plainId(const std::string& id) {
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.';
  });
}

// The quoted ids a line must hold one of to be read whole; empty when a
// line cannot be judged by its bytes, and each must be read.
std::vector<std::string> lineFilter(const std::vector<ChartPick>& picks) {
  std::set<std::string> ids;
  for (const ChartPick& p : picks) {
    if (!plainId(p.Series.InstID)) return {};
    ids.insert("\"" + p.Series.InstID + "\"");
  }
  return {ids.begin(), ids.end()};
}

bool mayHold(std::string_view line, const std::vector<std::string>& filter) {
  if (filter.empty()) return true;
  for (const std::string& id : filter) {
    if (line.find(id) != std::string_view::npos) return true;
  }
  return false;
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
  const std::vector<std::string> filter = lineFilter(picks);
  TradeLine line;
  for (const std::string& path : tradesFiles) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "read " + path + ": " + std::strerror(errno);
    std::string err = readLines(fd, [&](std::string_view text, bool overlong) {
      if (overlong || !mayHold(text, filter)) return;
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
