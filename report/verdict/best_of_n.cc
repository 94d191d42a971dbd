// The pick's interval adjusted for choosing the best of N. See best_of_n.h.

#include "best_of_n.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "bootstrap.h"
#include "mean_order.h"

namespace corvane {

namespace {

// Per symbol of the table, the rows with a trade on it: (row, ROI, trades).
struct SymbolEntry {
  uint32_t Row;
  double ROI;
  int64_t Trades;
  // The row's ROI in exact hundredths. It is 0 when the row's Hundredths vector is shorter than
  // its Trades vector.
  int64_t Hundredths;
};

// Inverts the table so that each drawn symbol holds its contributions to every row at once, in row
// order. One draw then adds that symbol to all rows together. Rows with no trade on a symbol get
// no entry under it.
std::vector<std::vector<SymbolEntry>> entriesBySymbol(const ChoiceTable& t) {
  std::vector<std::vector<SymbolEntry>> out(t.Symbols.size());
  for (size_t row = 0; row < t.Rows.size(); ++row) {
    const ChoiceRow& r = t.Rows[row];
    for (size_t s = 0; s < out.size() && s < r.Trades.size(); ++s) {
      if (r.Trades[s] > 0) {
        out[s].push_back(SymbolEntry{static_cast<uint32_t>(row), r.ROI[s], r.Trades[s],
                                     s < r.Hundredths.size() ? r.Hundredths[s] : 0});
      }
    }
  }
  return out;
}

}  // namespace

ChoiceTable choiceTableOf(const Verdict& v, const Report& r) {
  ChoiceTable t;
  // The rows that can be judged lead the ranking; each by its first
  // threshold's combination.
  std::map<uint32_t, size_t> rowOfCombo;
  std::vector<double> means;
  std::vector<ExactMean> exact;
  for (const ComboFigures& f : v.Ranked) {
    // Ranked puts every judgeable row before the TooFew ones, so the first TooFew row ends the
    // judgeable prefix.
    if (f.TooFew) break;
    // Maps each row's first combination to its row index. Lines of other combinations, such as
    // merged thresholds or TooFew rows, then find no row and are skipped below.
    rowOfCombo.emplace(f.Combo, means.size());
    means.push_back(f.MeanTradeROI);
    exact.push_back(f.Mean);
  }
  t.CostUnits = v.CostUnits;
  // With no judgeable row the table has no rows, and choiceAdjusted returns with Computed false.
  if (means.empty()) return t;
  // Each row's lines summed per symbol, in reading order.
  struct Cell {
    double ROI = 0;
    int64_t Trades = 0;
    int64_t Hundredths = 0;
  };
  std::map<uint32_t, std::vector<Cell>> bySymbol;
  for (const SeriesResult& s : r.SeriesResults) {
    auto row = rowOfCombo.find(s.Combo);
    if (row == rowOfCombo.end()) continue;
    auto& cells = bySymbol[s.Symbol];
    // A symbol's cells are sized to all rows on its first line, so later lines index them by row.
    if (cells.empty()) cells.assign(means.size(), Cell{});
    cells[row->second].ROI += s.ROI;
    cells[row->second].Trades += s.Trades;
    cells[row->second].Hundredths += s.Hundredths;
  }
  // The symbols with a trade in any row, in byte order of their ids.
  std::vector<std::pair<std::string, const std::vector<Cell>*>> symbols;
  for (const auto& [symbol, cells] : bySymbol) {
    const bool traded = std::any_of(cells.begin(), cells.end(),
                                    [](const Cell& c) { return c.Trades > 0; });
    // Symbols with no trade in any row are dropped. The bootstrap's n therefore counts only traded
    // symbols.
    if (traded) symbols.emplace_back(*r.SymbolNames[symbol], &cells);
  }
  // Ordering by name rather than by id keeps the draws independent of the order in which symbols
  // were read.
  std::sort(symbols.begin(), symbols.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  t.Rows.resize(means.size());
  for (size_t row = 0; row < means.size(); ++row) {
    t.Rows[row].Mean = means[row];
    t.Rows[row].Exact = exact[row];
  }
  for (const auto& [name, cells] : symbols) {
    t.Symbols.push_back(name);
    for (size_t row = 0; row < means.size(); ++row) {
      const Cell& c = (*cells)[row];
      const bool traded = c.Trades > 0;
      t.Rows[row].ROI.push_back(traded ? c.ROI : 0.0);
      t.Rows[row].Trades.push_back(traded ? c.Trades : 0);
      t.Rows[row].Hundredths.push_back(traded ? c.Hundredths : 0);
    }
  }
  return t;
}

ChoiceFigures choiceAdjusted(const ChoiceTable& t, uint64_t seed, int rounds) {
  ChoiceFigures c;
  c.Rows = static_cast<int64_t>(t.Rows.size());
  c.Symbols = static_cast<int64_t>(t.Symbols.size());
  c.Rounds = rounds;
  // Returning here leaves Computed false and every figure NaN.
  if (t.Rows.empty() || t.Symbols.empty() || rounds <= 0) return c;
  c.Computed = true;
  c.Mean = t.Rows.front().Mean;
  const std::vector<std::vector<SymbolEntry>> entries = entriesBySymbol(t);
  const uint64_t n = t.Symbols.size();
  const ChoiceRow& pick = t.Rows.front();
  SplitMix64 g{seed};
  std::vector<double> sums(t.Rows.size());
  std::vector<int64_t> trades(t.Rows.size());
  // The exact sums are 128-bit because a round adds n drawn symbols' int64 hundredths, and a
  // symbol drawn repeatedly can push the total past 64 bits.
  std::vector<__int128> hundredths(t.Rows.size());
  // Each round's largest |round mean − row's mean|: exactly, and as a double.
  struct Largest {
    MeanGap Exact;
    double Value = 0;
  };
  std::vector<Largest> largest(static_cast<size_t>(rounds));
  int64_t byChance = 0;
  for (int round = 0; round < rounds; ++round) {
    std::fill(sums.begin(), sums.end(), 0.0);
    std::fill(trades.begin(), trades.end(), 0);
    std::fill(hundredths.begin(), hundredths.end(), 0);
    for (uint64_t i = 0; i < n; ++i) {
      // There are n draws per round, and a symbol drawn twice adds its entries twice.
      for (const SymbolEntry& e : entries[drawBelow(g, n)]) {
        sums[e.Row] += e.ROI;
        trades[e.Row] += e.Trades;
        hundredths[e.Row] += e.Hundredths;
      }
    }
    Largest& l = largest[static_cast<size_t>(round)];
    // Starting from a gap of 0 means a round where no row traded keeps d = 0 with Value 0.
    l.Exact = MeanGap{0, 1};
    bool chance = false;
    for (size_t row = 0; row < t.Rows.size(); ++row) {
      if (trades[row] == 0) continue;
      const MeanGap gap = meanGap(hundredths[row], trades[row], t.Rows[row].Exact);
      // The first row of the largest, in ranking order, gives its double.
      if (compareGaps(absGap(gap), l.Exact) > 0) {
        l.Exact = absGap(gap);
        l.Value = std::fabs(sums[row] / static_cast<double>(trades[row]) - t.Rows[row].Mean);
      }
      // This uses the signed gap, not its absolute value: a round counts as chance when any row's
      // round mean exceeds its own mean by at least the pick's net mean.
      if (!chance && gapAtLeastNetMean(gap, pick.Exact, t.CostUnits)) chance = true;
    }
    if (chance) ++byChance;
  }
  // The stable sort keeps round order among exactly equal gaps, so the double taken as q does not
  // depend on the sort implementation.
  std::stable_sort(largest.begin(), largest.end(), [](const Largest& a, const Largest& b) {
    return compareGaps(a.Exact, b.Exact) < 0;
  });
  // The 900th of 1,000: ⌈0.9 × rounds⌉ − 1 counted from 0.
  const Largest& q = largest[(static_cast<size_t>(rounds) * 9 + 9) / 10 - 1];
  c.Q = q.Value;
  c.Low = c.Mean - c.Q;
  c.High = c.Mean + c.Q;
  // This compares the exact q against the pick's exact mean net of CostUnits, not the double Low.
  c.ReachesZero = gapAtLeastNetMean(q.Exact, pick.Exact, t.CostUnits);
  c.Chance = static_cast<double>(byChance) / static_cast<double>(rounds);
  return c;
}

}  // namespace corvane
