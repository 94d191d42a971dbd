// How sure a combination's mean trade ROI is: a percentile bootstrap over
// its symbols. Each resample draws as many symbols as it has, with
// replacement, each with all its trades, and takes the mean trade ROI of the
// draw (Σ ROI of the drawn symbols ÷ Σ trades of the drawn symbols); the 90 %
// interval runs from the 5th to the 95th percentile of those means. The
// draws come from splitmix64, written out here, with a seed fixed per
// combination, so that the page is the same on every machine and library.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace corvane {

// splitmix64 (Steele, Lea and Flood 2014): state += 0x9e3779b97f4a7c15, then
// two xor-shift-multiply rounds of the state give the output.
struct SplitMix64 {
  uint64_t State = 0;
};
uint64_t nextRandom(SplitMix64& g);

// A draw from 0 … n − 1 (n ≥ 1): the high 64 bits of a 64-bit output times n
// (the bias, below n ÷ 2⁶⁴, is far below anything a resample can show).
uint64_t drawBelow(SplitMix64& g, uint64_t n);

// The 64-bit FNV-1a hash of a text: the seed of a combination's draws is
// kBootstrapSeed xor the hash of its name.
uint64_t fnv1a64(std::string_view text);
inline constexpr uint64_t kBootstrapSeed = 0x636f7276616e6531ULL;  // "corvane1"
inline constexpr int kBootstrapResamples = 1000;

struct SymbolSample {
  double ROI = 0;      // realized ROI of the symbol's trades
  int64_t Trades = 0;  // at least 1
};

struct Interval90 {
  double Low = 0;
  double High = 0;
};

// The 90 % percentile interval of the mean trade ROI over `resamples`
// resamples of `symbols` (not empty; given in byte order of their ids, so
// that the order of the files changes no draw): of the sorted resample means, the one
// with ⌊resamples × 0.05⌋ below it and the one with as many above it (the
// 51st and the 950th of 1000).
Interval90 bootstrapMeanTradeROI(const std::vector<SymbolSample>& symbols, uint64_t seed,
                                 int resamples);

}  // namespace corvane
