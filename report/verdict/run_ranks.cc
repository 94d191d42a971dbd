// A run's combinations in the history by the ranking's rule. See
// run_ranks.h.

#include "run_ranks.h"

#include <algorithm>
#include <vector>

#include "format.h"
#include "rounding.h"

namespace corvane {

void addRunRanks(const Verdict& v, RunPoint& p) {
  for (size_t i = 0; i < v.Ranked.size(); i++) {
    const ComboFigures& f = v.Ranked[i];
    // Each row is written at its key's threshold, with Rank set to its index plus 1.
    ComboPoint& point = p.Combos[f.Key];
    // ROI is rounded net of CostUnits, while Exact keeps the unrounded mean.
    point.ROI = roundedNetMean(f.Mean, v.CostUnits);  // equal means, equal figures
    point.Exact = f.Mean;
    point.CostUnits = v.CostUnits;
    point.Symbols = f.SymbolLines;
    point.Trades = f.Trades;
    point.Rank = static_cast<int64_t>(i) + 1;
    point.Judged = !f.TooFew;
    // The sort applies to a copy used for the text. For example, thresholds {0.1, 0.05} become
    // "0.05 = 0.1".
    std::vector<double> thresholds = f.Thresholds;
    std::sort(thresholds.begin(), thresholds.end());
    point.Thresholds.clear();
    for (const double t : thresholds) {
      point.Thresholds += (point.Thresholds.empty() ? "" : " = ") + formatShortest(t);
    }
    // Entries under a merged row's other thresholds are erased; the key's own threshold stays.
    for (const double t : f.Thresholds) {
      if (t != f.Key.Threshold) p.Combos.erase(ComboKey{f.Key.Strategy, f.Key.Interval, t});
    }
  }
}

}  // namespace corvane
