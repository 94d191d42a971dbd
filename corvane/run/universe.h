// The symbol universe of a run: the live USDT-settled linear swaps of the
// instrument list, this run's shard of them, sorted and capped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "market.h"

namespace corvane {

std::vector<std::string> selectSymbols(const std::vector<Instrument>& instruments,
                                       int64_t shard, int64_t shards, int64_t maxSymbols);

}  // namespace corvane
