// The out-of-sample figures of a ranked run: the halves of the window of
// every row, and over the rows that can be judged the rank correlation of
// the halves and the probability that the pick is overfit (out_of_sample.h),
// from the blocks gathered while its trades files were read (held_out.h).
#pragma once

#include <cstdint>
#include <vector>

#include "combo_figures.h"
#include "out_of_sample.h"
#include "tally.h"

namespace corvane {

struct OutOfSample {
  bool HasTradesFile = false;
  int64_t JudgedRows = 0;
  int64_t Unplaced = 0;  // trades of those rows without a block
  HalvesCorrelation Halves;
  OverfitFigures Overfit;
};

// Sets FirstHalfMean and SecondHalfMean of every ranked row (a merged row by
// its first threshold's trades) and returns the figures over the rows that
// can be judged.
OutOfSample outOfSampleOf(Verdict& v, const Report& r);

// The rows that can be judged, page order, by their first threshold.
std::vector<ComboKey> judgedRowKeys(const Verdict& v);

}  // namespace corvane
