// Sweeps over time: the figures kept of each run and of each combination
// across runs. See run_history.h.

#include "run_history.h"

#include <algorithm>

#include "ranking.h"
#include "rounding.h"
#include "run_stamp.h"

namespace corvane {

namespace {

// sum / count to 2 decimals; 0 for no count.
double meanOf(double sum, int64_t count) {
  return count > 0 ? round2(sum / static_cast<double>(count)) : 0;
}

}  // namespace

std::vector<RunPoint> completeRuns(const std::vector<RunPoint>& runs) {
  std::vector<RunPoint> out;
  for (const RunPoint& p : runs) {
    if (p.Incomplete.empty()) out.push_back(p);
  }
  return out;
}

std::vector<UniverseChange> universeChanges(const std::vector<RunPoint>& runs) {
  std::vector<UniverseChange> out;
  const RunPoint* before = nullptr;
  for (size_t i = 0; i < runs.size(); i++) {
    if (!runs[i].Incomplete.empty()) continue;
    if (before != nullptr && runs[i].Symbols != before->Symbols) {
      out.push_back(UniverseChange{i, before->Symbols, runs[i].Symbols});
    }
    before = &runs[i];
  }
  return out;
}

std::vector<ComboHistory> comboHistories(const std::vector<RunPoint>& runs) {
  std::map<ComboKey, ComboHistory> by;
  std::map<ComboKey, std::pair<double, int64_t>> rankSum;  // sum and count of its ranks
  // Σ ROI and Σ trades over the runs where it was judged, and over all.
  std::map<ComboKey, ExactMean> judgedSum, allSum;
  int64_t costUnits = 0;  // the runs', the same for all
  for (size_t i = 0; i < runs.size(); i++) {
    for (const auto& [key, point] : runs[i].Combos) {
      ComboHistory& h = by[key];
      h.Key = key;
      h.Worst = h.Runs == 0 ? point.ROI : std::min(h.Worst, point.ROI);
      h.Runs++;
      h.Profitable += point.ROI > 0 ? 1 : 0;
      h.Trades += point.Trades;
      for (auto* sums : {&allSum, &judgedSum}) {
        if (sums == &judgedSum && !point.Judged) continue;
        addMean((*sums)[key], point.Exact);
      }
      h.JudgedRuns += point.Judged ? 1 : 0;
      if (point.Exact.Count > 0) costUnits = point.CostUnits;
      if (point.Rank > 0) {
        rankSum[key].first += static_cast<double>(point.Rank);
        rankSum[key].second++;
      }
      if (i + 1 == runs.size()) h.LatestRank = point.Rank;
    }
  }
  std::vector<ComboHistory> out;
  for (auto& [key, h] : by) {
    // Exactly, to 2 decimals: equal means, equal figures.
    const ExactMean& sum = h.JudgedRuns > 0 ? judgedSum[key] : allSum[key];
    h.Mean = sum.Count > 0 ? roundedNetMean(sum, costUnits) : 0;
    h.RarelyJudged = h.JudgedRuns * 2 < static_cast<int64_t>(runs.size());
    const auto& [ranks, ranked] = rankSum[key];
    h.MeanRank = ranked > 0 ? ranks / static_cast<double>(ranked) : 0;
    out.push_back(h);
  }
  // Those judged in half of the runs or more first; then most often
  // profitable first, then by the worst run, then the mean: a combination
  // that wins every run stands above one that won big once.
  std::sort(out.begin(), out.end(), [](const ComboHistory& a, const ComboHistory& b) {
    if (a.RarelyJudged != b.RarelyJudged) return !a.RarelyJudged;
    if (a.Profitable != b.Profitable) return a.Profitable > b.Profitable;
    if (a.Worst != b.Worst) return a.Worst > b.Worst;
    if (a.Mean != b.Mean) return a.Mean > b.Mean;
    return comboGridLess(a.Key, b.Key);
  });
  return out;
}

RunPoint summarizeRun(const Report& r, const std::string& source) {
  RunPoint p;
  p.Label = r.EarliestRunAt;
  p.Source = source;
  p.Symbols = r.SymbolCount;
  p.Series = r.SeriesCount;
  p.FailedSeries = r.ErrorLines;
  p.Trades = r.Total.Trades;
  p.Wins = r.Total.Wins;
  p.ResultLines = r.ResultLines;
  p.ROI = round2(sumValue(r.Total.ROI));
  p.MeanROI = meanOf(sumValue(r.Total.ROI), r.Total.Lines);
  std::map<std::string, std::pair<ExactSum, int64_t>> byStrategy;
  std::map<std::string, int64_t> tradesOf;
  for (const auto& [key, tally] : r.Combos) {
    auto& [sum, lines] = byStrategy[key.Strategy];
    for (double part : tally.ROI.partials) addTerm(sum, part);
    lines += tally.Lines;
    tradesOf[key.Strategy] += tally.Trades;
    // Ranked rows get their figures from the run's ranking (run_ranks.h).
    p.Combos[key] = ComboPoint{0, tally.Lines, tally.Trades, 0, false, "", {}, 0};
  }
  for (const auto& [s, sum] : byStrategy) {
    p.StrategyROI[s] = meanOf(sumValue(sum.first), sum.second);
    if (tradesOf[s] > 0) p.StrategyPerTrade[s] = meanOf(sumValue(sum.first), tradesOf[s]);
  }
  return p;
}

void sortRuns(std::vector<RunPoint>& runs) {
  std::stable_sort(runs.begin(), runs.end(), [](const RunPoint& a, const RunPoint& b) {
    return runOrderLess(a.Label, a.Source, b.Label, b.Source);
  });
}

}  // namespace corvane
