// The trades that the charts mark. See chart_trades.h.

#include "chart_trades.h"

#include <algorithm>

#include "ranking.h"

namespace corvane {

namespace {

ChartTrade chartTrade(const TradeLine& t) {
  return ChartTrade{t.Side,      t.EntryTime, t.ExitTime,    t.EntryPrice, t.ExitPrice,
                    t.EntryRSI, t.EntryHist, t.RealizedROI, t.ExitReason};
}

// Searches the rows one by one for the trade's strategy and threshold, and appends an empty row
// when none matches, so the rows stay in order of first sight. The reference it returns points
// into the vector and is valid only until the next push_back.
ChartRow& rowOf(std::vector<ChartRow>& rows, const TradeLine& t) {
  for (ChartRow& r : rows) {
    if (r.Strategy == t.Strategy && r.Threshold == t.Threshold) return r;
  }
  rows.push_back(ChartRow{t.Strategy, t.Threshold, {}});
  return rows.back();
}

}  // namespace

ChartTrades chartTradesFor(const std::vector<SeriesRef>& series) {
  ChartTrades c;
  for (const SeriesRef& s : series) c.BySeries.emplace(s, std::vector<ChartRow>{});
  return c;
}

void addChartTrade(ChartTrades& c, const TradeLine& t) {
  // Nothing is kept when no series is collected or the trade lacks the members a marker needs, and
  // trades of a series outside the map are dropped below.
  if (c.BySeries.empty() || !t.HasChartFields) return;
  auto it = c.BySeries.find(SeriesRef{t.InstID, t.Interval});
  if (it == c.BySeries.end()) return;
  rowOf(it->second, t).Trades.push_back(chartTrade(t));
}

std::vector<std::vector<ChartRow>> chartRowsOf(const ChartTrades& c,
                                               const std::vector<ChartPick>& picks) {
  std::vector<std::vector<ChartRow>> rows(picks.size());
  for (size_t i = 0; i < picks.size(); i++) {
    const ChartPick& p = picks[i];
    auto it = c.BySeries.find(p.Series);
    // Stands in for a series that has no collected trades, so its pick still gets rows, each with
    // no trades.
    const std::vector<ChartRow> none;
    const std::vector<ChartRow>& kept = it == c.BySeries.end() ? none : it->second;
    if (p.AllCombos) {
      rows[i] = kept;
      const std::string& interval = p.Series.Interval;
      // The rows carry no interval, so the key takes the pick's. A stable sort keeps rows that
      // compare equal in the order they were first seen.
      std::stable_sort(rows[i].begin(), rows[i].end(),
                       [&interval](const ChartRow& a, const ChartRow& b) {
                         return comboGridLess(ComboKey{a.Strategy, interval, a.Threshold},
                                              ComboKey{b.Strategy, interval, b.Threshold});
                       });
      continue;
    }
    // The pick's own combinations come in its order, and each gets a row even if it never traded.
    // rowOf keeps one row per combination, so at most one row matches here.
    for (const ComboKey& k : p.Combos) {
      ChartRow row{k.Strategy, k.Threshold, {}};
      for (const ChartRow& r : kept) {
        if (r.Strategy == k.Strategy && r.Threshold == k.Threshold) row.Trades = r.Trades;
      }
      rows[i].push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace corvane
