// One run's picks traded on the next run's new candles. See walk_forward.h.

#include "walk_forward.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "run_stamp.h"

namespace corvane {

namespace {

// Pairs each run that has a trades file with the next such run, and measures what the earlier
// run's rows earned on the later run's trades entered at or after the earlier run's stamp. For
// each pair, combosOf marks which of the later run's combinations match the first 1, kWalkTopRows
// or all rows, and figuresOf sums the marked trades. addPickUnits also splits the pick's trades
// into per-symbol units. walkForwardOverall then pools the pairs. Runs must be put in order by
// sortWalkRuns before walkForward is called.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The figures of the trades of `combos` (indices into next.Combos) entered
// at or after cutMs.
WalkFigures figuresOf(const std::vector<bool>& combos, int64_t cutMs, const RunTrades& next) {
  WalkFigures f;
  std::map<uint32_t, double> bySymbol;
  for (const WalkTrade& t : next.Trades) {
    // t.Combo indexes the marks, which combosOf sizes to next.Combos.
    if (t.EntryTime < cutMs || !combos[t.Combo]) continue;
    ++f.Trades;
    f.Sum += t.ROI;
    addToMean(f.Exact, t.Hundredths);
    bySymbol[t.Symbol] += t.ROI;
  }
  // The double mean is the sum taken in trade order; Exact keeps the same mean exactly for
  // comparisons.
  f.Mean = f.Trades > 0 ? f.Sum / static_cast<double>(f.Trades) : kNaN;
  f.SymbolsTraded = static_cast<int64_t>(bySymbol.size());
  for (const auto& [symbol, sum] : bySymbol) {
    // A symbol whose trades sum to exactly 0 is traded but not profitable.
    if (sum > 0) ++f.SymbolsProfitable;
  }
  return f;
}

// Marks the combinations of next.Combos that are among the first `n` rows.
std::vector<bool> combosOf(const std::vector<ComboKey>& rows, size_t n, const RunTrades& next) {
  std::vector<bool> marked(next.Combos.size(), false);
  // n is clamped to the rows, so kWalkTopRows (5) with only 3 rows marks all 3.
  const auto end = rows.begin() + static_cast<std::ptrdiff_t>(std::min(n, rows.size()));
  for (size_t i = 0; i < next.Combos.size(); ++i) {
    marked[i] = std::find(rows.begin(), end, next.Combos[i]) != end;
  }
  return marked;
}

// The pick's trades entered at or after cutMs, per symbol (an exact sum
// each) in byte order of the symbols' ids, and all of them summed exactly.
void addPickUnits(WalkPair& p, int64_t cutMs, const RunTrades& next) {
  // The pick on its own, as a one-row list.
  const std::vector<bool> pick = combosOf({p.Pick}, 1, next);
  std::map<uint32_t, std::pair<ExactSum, ExactMean>> bySymbol;
  for (const WalkTrade& t : next.Trades) {
    if (t.EntryTime < cutMs || !pick[t.Combo]) continue;
    auto& unit = bySymbol[t.Symbol];
    addTerm(unit.first, t.ROI);
    addToMean(unit.second, t.Hundredths);
    addTerm(p.PickExactSum, t.ROI);
  }
  if (bySymbol.empty()) return;
  // Inverts SymbolIndex (name to id) into id to name; an id outside the table or without a name
  // gets "".
  std::vector<const std::string*> names(next.SymbolIndex.size(), nullptr);
  for (const auto& [name, index] : next.SymbolIndex) {
    if (index < names.size()) names[index] = &name;
  }
  for (const auto& [symbol, unit] : bySymbol) {
    p.PickUnits.push_back(WalkUnit{symbol < names.size() && names[symbol] != nullptr ? *names[symbol] : "",
                                   sumValue(unit.first), unit.second.Count,
                                   static_cast<int64_t>(unit.second.Hundredths)});
  }
  // The map walked the units by numeric id, but this leaves them ordered by symbol name, compared
  // byte by byte.
  std::sort(p.PickUnits.begin(), p.PickUnits.end(),
            [](const WalkUnit& a, const WalkUnit& b) { return a.Symbol < b.Symbol; });
}

}  // namespace

WalkPair walkForwardPair(const std::vector<ComboKey>& rows, int64_t cutMs, const RunTrades& next) {
  WalkPair p;
  // rows must not be empty; walkForward checks this before calling.
  p.Pick = rows.front();
  p.PickFigures = figuresOf(combosOf(rows, 1, next), cutMs, next);
  p.Top5 = figuresOf(combosOf(rows, kWalkTopRows, next), cutMs, next);
  p.Pool = figuresOf(combosOf(rows, rows.size(), next), cutMs, next);
  addPickUnits(p, cutMs, next);
  return p;
}

WalkOverall walkForwardOverall(const std::vector<WalkPair>& pairs) {
  WalkOverall o;
  double pickSum = 0, poolSum = 0;
  for (const WalkPair& p : pairs) {
    o.PickTrades += p.PickFigures.Trades;
    o.PoolTrades += p.Pool.Trades;
    pickSum += p.PickFigures.Sum;
    poolSum += p.Pool.Sum;
    // Trades and sums above count from every pair, but Pairs and PickBeatPool count only pairs
    // where both the pick and the pool traded.
    if (p.PickFigures.Trades > 0 && p.Pool.Trades > 0) {
      ++o.Pairs;
      // The comparison is strict, so an exactly equal mean does not count as a win.
      if (compareNetMeans(p.PickFigures.Exact, p.Pool.Exact) > 0) ++o.PickBeatPool;
    }
  }
  // Total sum over total trades, so pairs with more trades weigh more.
  o.PickMean = o.PickTrades > 0 ? pickSum / static_cast<double>(o.PickTrades) : kNaN;
  o.PoolMean = o.PoolTrades > 0 ? poolSum / static_cast<double>(o.PoolTrades) : kNaN;
  return o;
}

void sortWalkRuns(std::vector<WalkRun>& runs) {
  std::stable_sort(runs.begin(), runs.end(), [](const WalkRun& a, const WalkRun& b) {
    // The stable sort keeps runs that compare equal in their input order.
    return runOrderLess(a.Label, a.Source, b.Label, b.Source);
  });
}

bool stampCutMs(const std::string& label, int64_t* out) {
  StampInstant at;
  if (!stampInstant(label, &at)) return false;
  *out = at.Seconds * 1000 + (at.Nanos + 999'999) / 1'000'000;
  return true;
}

WalkForward walkForward(const std::vector<WalkRun>& runs) {
  WalkForward w;
  const WalkRun* earlier = nullptr;
  for (const WalkRun& run : runs) {
    // A run with no trades file never becomes the earlier run, so the pair spans across it.
    if (!run.HasTradesFile) {
      w.WithoutTradesFile.push_back(run.Label);
      continue;
    }
    if (earlier != nullptr) {
      WalkPair p;
      int64_t cut = 0;
      // A pair with a Note is still recorded, with its figures left empty.
      if (earlier->Rows.empty()) {
        p.Note = "no row of the earlier run can be judged";
      } else if (!stampCutMs(earlier->Label, &cut)) {
        p.Note = "the earlier run's stamp is not a date and time";
      } else {
        p = walkForwardPair(earlier->Rows, cut, run.Trades);
        p.PickName = earlier->PickName;
        p.PickInSampleMean = earlier->PickMean;
        // An empty pool means no row's combination traded after the cut.
        if (p.Pool.Trades == 0) p.Note = "no trade entered after the earlier run";
      }
      p.PickedRun = earlier->Label;
      p.NextRun = run.Label;
      p.NextSource = run.Source;
      w.Pairs.push_back(std::move(p));
    }
    // Points into runs, which must outlive the loop.
    earlier = &run;
  }
  w.Overall = walkForwardOverall(w.Pairs);
  return w;
}

}  // namespace corvane
