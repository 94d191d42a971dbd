// The bootstrap of a combination's mean trade ROI. See bootstrap.h.

#include "bootstrap.h"

#include <algorithm>

namespace corvane {

namespace {

// What the generator's state steps by at each draw.
constexpr uint64_t kSplitMixStep = 0x9e3779b97f4a7c15ULL;

}  // namespace

uint64_t nextRandom(SplitMix64& g) {
  uint64_t z = (g.State += kSplitMixStep);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

uint64_t drawBelow(SplitMix64& g, uint64_t n) {
  const unsigned __int128 wide = static_cast<unsigned __int128>(nextRandom(g)) * n;
  return static_cast<uint64_t>(wide >> 64);
}

uint64_t fnv1a64(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

Interval90 bootstrapMeanTradeROI(const std::vector<SymbolSample>& symbols, uint64_t seed,
                                 int resamples) {
  SplitMix64 g{seed};
  const uint64_t n = symbols.size();
  std::vector<double> means(static_cast<size_t>(resamples));
  // Two resamples at a time: the second draws from where the first's n
  // draws end (the generator's state only steps by a constant), so each
  // sums the same symbols in the same order as one after the other, while
  // the two sums' additions overlap.
  size_t k = 0;
  for (; k + 1 < means.size(); k += 2) {
    SplitMix64 first = g;
    SplitMix64 second{g.State + n * kSplitMixStep};
    double roi[2] = {0, 0};
    int64_t trades[2] = {0, 0};
    for (uint64_t i = 0; i < n; i++) {
      const SymbolSample& a = symbols[drawBelow(first, n)];
      const SymbolSample& b = symbols[drawBelow(second, n)];
      roi[0] += a.ROI;
      trades[0] += a.Trades;
      roi[1] += b.ROI;
      trades[1] += b.Trades;
    }
    g = second;
    means[k] = roi[0] / static_cast<double>(trades[0]);
    means[k + 1] = roi[1] / static_cast<double>(trades[1]);
  }
  for (; k < means.size(); k++) {
    double roi = 0;
    int64_t trades = 0;
    for (uint64_t i = 0; i < n; i++) {
      const SymbolSample& s = symbols[drawBelow(g, n)];
      roi += s.ROI;
      trades += s.Trades;
    }
    means[k] = roi / static_cast<double>(trades);
  }
  std::sort(means.begin(), means.end());
  const size_t tail = static_cast<size_t>(resamples) / 20;
  return Interval90{means[tail], means[means.size() - 1 - tail]};
}

}  // namespace corvane
