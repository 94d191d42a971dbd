// The bootstrap of a combination's mean trade ROI. See bootstrap.h.

#include "bootstrap.h"

#include <algorithm>

namespace corvane {

uint64_t nextRandom(SplitMix64& g) {
  uint64_t z = (g.State += 0x9e3779b97f4a7c15ULL);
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
  for (double& mean : means) {
    double roi = 0;
    int64_t trades = 0;
    for (uint64_t i = 0; i < n; i++) {
      const SymbolSample& s = symbols[drawBelow(g, n)];
      roi += s.ROI;
      trades += s.Trades;
    }
    mean = roi / static_cast<double>(trades);
  }
  std::sort(means.begin(), means.end());
  const size_t tail = static_cast<size_t>(resamples) / 20;
  return Interval90{means[tail], means[means.size() - 1 - tail]};
}

}  // namespace corvane
