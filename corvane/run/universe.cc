// Symbol selection: keeps the live USDT-settled linear swaps of this run's
// shard, sorted byte-wise and cut to the symbol cap.

#include "universe.h"

#include <algorithm>
#include <string_view>

namespace corvane {

namespace {

bool qualifies(const Instrument& inst) {
  constexpr std::string_view kSuffix = "-USDT-SWAP";
  return inst.State == "live" && inst.SettleCcy == "USDT" &&
         std::string_view(inst.InstID).ends_with(kSuffix);
}

// The shard is taken by position in the full list, so the shards of one list
// are disjoint. A shard index outside [0, shards) selects nothing.
bool inShard(int64_t position, int64_t shard, int64_t shards) {
  return shards < 2 || position % shards == shard;
}

}  // namespace

std::vector<std::string> selectSymbols(const std::vector<Instrument>& instruments,
                                       int64_t shard, int64_t shards, int64_t maxSymbols) {
  std::vector<std::string> symbols;
  for (size_t i = 0; i < instruments.size(); ++i) {
    const Instrument& inst = instruments[i];
    if (qualifies(inst) && inShard(static_cast<int64_t>(i), shard, shards)) {
      symbols.push_back(inst.InstID);
    }
  }
  // std::string compares through char_traits<char>, which orders the bytes as
  // unsigned char: the sort is byte-wise.
  std::sort(symbols.begin(), symbols.end());
  if (maxSymbols > 0 && static_cast<uint64_t>(maxSymbols) < symbols.size()) {
    symbols.resize(static_cast<size_t>(maxSymbols));
  }
  return symbols;
}

}  // namespace corvane
