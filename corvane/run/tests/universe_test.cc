// Tests of the symbol selection: the filter, sharding by position in the
// full list, byte-wise sorting and the cap.

#include "universe.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Builds an instrument that passes every check of the filter: state "live", settlement "USDT", so
// only its id decides whether it qualifies.
Instrument live(std::string id) { return Instrument{std::move(id), "live", "USDT", "linear"}; }

// Lets a case fail the filter on state or settlement while its id still ends in "-USDT-SWAP".
Instrument withState(std::string id, std::string state, std::string settle) {
  return Instrument{std::move(id), std::move(state), std::move(settle), "linear"};
}

// Positions 0..9; the ones that do not qualify are marked.
std::vector<Instrument> mixedList() {
  // Sharding goes by position in this whole list, not among the qualifying entries, so the
  // unqualified entries still use up positions.
  return {
      live("ETH-USDT-SWAP"),                               // 0
      live("BTC-USDT-SWAP"),                               // 1
      withState("XRP-USDT-SWAP", "suspend", "USDT"),       // 2 not live
      live("SOL-USDT-SWAP"),                               // 3
      withState("BTC-USD-SWAP", "live", "BTC"),            // 4 coin-margined
      live("ADA-USDT-SWAP"),                               // 5
      live("DOGE-USDT-SWAP"),                              // 6
      live("LTC-USDT-SWAP"),                               // 7
      withState("TRX-USDT-SWAP", "live", "USDC"),          // 8 other settlement
      live("AVAX-USDT-SWAP"),                              // 9
  };
}

// One call of selectSymbols; want is the expected result, already in byte order and capped.
struct UniverseCase {
  const char* name;
  std::vector<Instrument> instruments;
  // With shards below 2 every position is in the shard, so shard is ignored; with shards 3, shard
  // 1 takes positions 1, 4, 7.
  int64_t shard;
  int64_t shards;
  // Zero or a negative value means no cap.
  int64_t maxSymbols;
  std::vector<std::string> want;
};

TEST(UniverseTest, SelectSymbols) {
  // The seven qualifying ids of mixedList in byte order; positions 2, 4 and 8 are dropped.
  const std::vector<std::string> allQualifying = {
      "ADA-USDT-SWAP", "AVAX-USDT-SWAP", "BTC-USDT-SWAP", "DOGE-USDT-SWAP",
      "ETH-USDT-SWAP", "LTC-USDT-SWAP",  "SOL-USDT-SWAP"};
  // A negative shard never matches, because position % shards is never negative for positions from
  // 0. In the byte comparison case only "-USDT-SWAP" qualifies: "USDT-SWAP" is shorter than the
  // suffix, and a trailing space or a change of letter case fails the exact match.
  const UniverseCase cases[] = {
      {"empty list", {}, 0, 1, 0, {}},
      {"one shard, no cap", mixedList(), 0, 1, 0, allQualifying},
      {"shards 0 ignores shard", mixedList(), 5, 0, 0, allQualifying},
      {"negative shards ignores shard", mixedList(), -3, -2, 0, allQualifying},
      // Positions 1, 4, 7: position 4 is coin-margined.
      {"shards 3 shard 1", mixedList(), 1, 3, 0, {"BTC-USDT-SWAP", "LTC-USDT-SWAP"}},
      // Positions 2, 5, 8: only position 5 qualifies.
      {"shards 3 shard 2", mixedList(), 2, 3, 0, {"ADA-USDT-SWAP"}},
      // Positions 0, 3, 6, 9.
      {"shards 3 shard 0",
       mixedList(),
       0,
       3,
       0,
       {"AVAX-USDT-SWAP", "DOGE-USDT-SWAP", "ETH-USDT-SWAP", "SOL-USDT-SWAP"}},
      {"shard equal to shards", mixedList(), 3, 3, 0, {}},
      {"shard above shards", mixedList(), 7, 3, 0, {}},
      {"negative shard", mixedList(), -1, 3, 0, {}},
      {"negative shard matching a negative remainder", mixedList(), -2, 2, 0, {}},
      // The cap takes the alphabetically first, not the first listed.
      {"cap after sort", mixedList(), 0, 1, 2, {"ADA-USDT-SWAP", "AVAX-USDT-SWAP"}},
      {"cap within shard", mixedList(), 0, 3, 1, {"AVAX-USDT-SWAP"}},
      {"cap equal to count", mixedList(), 0, 1, 7, allQualifying},
      {"cap above count", mixedList(), 0, 1, 100, allQualifying},
      {"cap negative", mixedList(), 0, 1, -1, allQualifying},
      {"duplicates kept",
       {live("BTC-USDT-SWAP"), live("ADA-USDT-SWAP"), live("BTC-USDT-SWAP")},
       0,
       1,
       0,
       {"ADA-USDT-SWAP", "BTC-USDT-SWAP", "BTC-USDT-SWAP"}},
      {"exact byte comparisons",
       {withState("A-USDT-SWAP", "Live", "USDT"), withState("B-USDT-SWAP", "live", "usdt"),
        live("C-usdt-swap"), live("D-USDT-SWAP "), live("-USDT-SWAP"), live("USDT-SWAP"),
        withState("E-USDT-SWAP", "live ", "USDT")},
       0,
       1,
       0,
       {"-USDT-SWAP"}},
      // Byte-wise: upper case before lower case, bytes >= 0x80 last.
      {"byte order",
       {live("\xc3\x89TH-USDT-SWAP"), live("eth-USDT-SWAP"), live("ETH-USDT-SWAP"),
        live("1INCH-USDT-SWAP")},
       0,
       1,
       0,
       {"1INCH-USDT-SWAP", "ETH-USDT-SWAP", "eth-USDT-SWAP", "\xc3\x89TH-USDT-SWAP"}},
  };
  // The case name goes with each failure, so one wrong case does not hide the others.
  for (const UniverseCase& c : cases) {
    EXPECT_EQ(selectSymbols(c.instruments, c.shard, c.shards, c.maxSymbols), c.want) << c.name;
  }
}

}  // namespace
}  // namespace corvane
