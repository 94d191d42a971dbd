// The out-of-sample figures of a ranked run. See held_out_figures.h.

#include "held_out_figures.h"

namespace corvane {

namespace {

// The row's blocks, appended to `m`; its unplaced trades added to `unplaced`.
void addRowBlocks(BlockMatrix& m, const Report& r, const ComboKey& key, int64_t* unplaced) {
  // The row is appended even when the combination has no trades, so the rows of `judged` line up
  // one to one with judgedRowKeys.
  const size_t row = addBlockRow(m);
  auto it = r.ComboTrades.find(key);
  if (it == r.ComboTrades.end()) return;
  const TradeBlocks& b = it->second.Blocks;
  for (size_t i = 0; i < kWindowBlocks; ++i) {
    m.Sum[row * kWindowBlocks + i] = sumValue(b.ROI[i]);
    m.Count[row * kWindowBlocks + i] = b.Count[i];
    m.Hundredths[row * kWindowBlocks + i] = b.Hundredths[i];
  }
  *unplaced += b.Unplaced;
}

}  // namespace

// Each ranked row is read into its own one-row matrix, so halvesMeans reads row 0. The unplaced
// trades counted there go to `ignored`; only those of rows that can be judged reach out.Unplaced.
OutOfSample outOfSampleOf(Verdict& v, const Report& r) {
  OutOfSample out;
  out.HasTradesFile = v.HasTradesFile;
  BlockMatrix judged;
  judged.CostUnits = costUnits(r.Cost);
  int64_t ignored = 0;
  for (ComboFigures& f : v.Ranked) {
    BlockMatrix one;
    addRowBlocks(one, r, f.Key, &ignored);
    const HalvesMeans h = halvesMeans(one, 0);
    f.FirstHalfMean = h.First;
    f.SecondHalfMean = h.Second;
    if (!f.TooFew) addRowBlocks(judged, r, f.Key, &out.Unplaced);
  }
  out.JudgedRows = static_cast<int64_t>(blockRows(judged));
  // Without a trades file, the halves' correlation and the overfit figures keep their defaults:
  // NaN, and not computed.
  if (!out.HasTradesFile) return out;
  out.Halves = halvesCorrelation(judged);
  out.Overfit = overfitProbability(judged);
  return out;
}

std::vector<ComboKey> judgedRowKeys(const Verdict& v) {
  std::vector<ComboKey> keys;
  for (const ComboFigures& f : v.Ranked) {
    if (!f.TooFew) keys.push_back(f.Key);
  }
  return keys;
}

}  // namespace corvane
