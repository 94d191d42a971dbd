// The comparisons of means the verdict makes, in one place, exactly: the
// means are fractions of whole hundredths before costs (exact_mean.h), so a
// difference of two means is a fraction too, and the constant cost per
// trade cancels in it.
#pragma once

#include <cstdint>

#include "exact_mean.h"

namespace corvane {

// A difference of two means, a ÷ b − c ÷ d = (a·d − c·b) ÷ (b·d), in
// hundredths; Den > 0.
struct MeanGap {
  __int128 Num = 0;
  __int128 Den = 1;
};

// x ÷ y − m, both before costs (y > 0, m.Count > 0).
inline MeanGap meanGap(__int128 x, int64_t y, const ExactMean& m) {
  return MeanGap{x * m.Count - m.Hundredths * y, static_cast<__int128>(y) * m.Count};
}

inline MeanGap absGap(MeanGap g) { return MeanGap{g.Num < 0 ? -g.Num : g.Num, g.Den}; }

// −1, 0 or 1 as a is below, equal to or above b.
inline int compareGaps(const MeanGap& a, const MeanGap& b) {
  const __int128 l = a.Num * b.Den, r = b.Num * a.Den;
  return l < r ? -1 : (l > r ? 1 : 0);
}

// Whether a gap is at least the mean m net of `costUnits` per trade (10⁻¹⁰
// ROI points, costUnits()): Num ÷ Den ≥ m.H ÷ m.N − cost.
inline bool gapAtLeastNetMean(const MeanGap& g, const ExactMean& m, int64_t costUnits) {
  constexpr __int128 kUnitsPerHundredth = 100'000'000;
  return g.Num * kUnitsPerHundredth * m.Count >=
         (m.Hundredths * kUnitsPerHundredth - static_cast<__int128>(m.Count) * costUnits) * g.Den;
}

// Whether mean a is below mean b (both with a count; the cost cancels).
inline bool meanBelow(const ExactMean& a, const ExactMean& b) { return compareNetMeans(a, b) < 0; }

// Whether a mean net of the cost is above 0.
inline bool netMeanAbove0(const ExactMean& m, int64_t costUnits) {
  return netMeanSign(m, costUnits) > 0;
}

}  // namespace corvane
