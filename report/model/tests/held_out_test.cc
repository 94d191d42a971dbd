// Tests of what the out-of-sample figures gather while the files are read:
// each trade in the block of its own series' window (the candle count from
// that series' result line), net of the cost per trade, and the run's
// trades kept for the walk-forward only when asked.

#include "held_out.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tally.h"

namespace corvane {
namespace {

std::string resultLine(const char* inst, int64_t candles) {
  return std::string("{\"run_at\":\"2026-12-17T10:00:00Z\",\"host\":\"h\",\"provider\":\"okx_public\","
                     "\"inst_id\":\"") + inst + "\",\"interval\":\"1h\",\"strategy\":\"s1\","
         "\"threshold\":0.1,\"candles\":" + std::to_string(candles) +
         ",\"metrics\":{\"trades\":1,\"wins\":1,\"losses\":0,\"win_rate\":1,"
         "\"realized_roi_pct\":1,\"max_drawdown_pct\":0}}\n";
}

std::string tradeLine(const char* inst, int64_t entry, int64_t exitIndex, double roi) {
  std::ostringstream s;
  s << "{\"run_at\":\"2026-12-17T10:00:00Z\",\"host\":\"h\",\"provider\":\"okx_public\","
       "\"inst_id\":\"" << inst << "\",\"interval\":\"1h\",\"strategy\":\"s1\",\"threshold\":0.1,"
       "\"side\":\"LONG\",\"entry_time\":" << entry << ",\"exit_time\":" << entry + 1
    << ",\"entry_index\":0,\"exit_index\":" << exitIndex
    << ",\"hold_bars\":1,\"entry_price\":1,\"exit_price\":1,\"entry_rsi\":30,\"entry_hist\":0,"
       "\"entry_hist_slope\":0,\"confidence\":0.5,\"mfe_roi_pct\":1,\"mae_roi_pct\":-1,"
       "\"realized_roi_pct\":" << roi << ",\"tp_hits\":0,\"exit_reason\":\"take_profit\"}\n";
  return s.str();
}

TEST(HeldOut, TradesInTheBlocksOfTheirOwnSeriesNetOfCosts) {
  Report r;
  r.Cost = Costs{true, 0.05, 0.5};  // 0.05 % per side
  r.HeldOut.Trades.Keep = true;
  std::istringstream results(resultLine("A", 300) + resultLine("B", 299));
  ASSERT_EQ(addResultsStream(r, "r.jsonl", results), "");
  // A: 150 of 300 is block 5; B: 149 of 299 is block 4 and 150 block 5; C
  // has no result line and 299 of 300 lies beyond B's window: unplaced.
  std::istringstream trades(tradeLine("A", 1000, 150, 3) + tradeLine("B", 2000, 149, 1) +
                            tradeLine("B", 3000, 150, 2) + tradeLine("C", 4000, 10, 7) +
                            tradeLine("B", 5000, 299, 4));
  ASSERT_EQ(addTradesStream(r, "t.jsonl", trades), "");
  const TradeBlocks& b = r.ComboTrades.at(ComboKey{"s1", "1h", 0.1}).Blocks;
  EXPECT_EQ(b.Count[4], 1);
  EXPECT_EQ(sumValue(b.ROI[4]), 0.5);  // 1 − 0.5
  EXPECT_EQ(b.Count[5], 2);
  EXPECT_EQ(sumValue(b.ROI[5]), 4.0);  // (3 − 0.5) + (2 − 0.5)
  EXPECT_EQ(b.Unplaced, 2);
  ASSERT_EQ(r.HeldOut.Trades.Trades.size(), 5u);
  EXPECT_EQ(r.HeldOut.Trades.Trades[0].EntryTime, 1000);
  EXPECT_EQ(r.HeldOut.Trades.Trades[0].ROI, 2.5);
  EXPECT_EQ(r.HeldOut.Trades.SymbolIndex.size(), 3u);

  Report quiet;  // not kept unless asked
  std::istringstream again(tradeLine("A", 1000, 150, 3));
  ASSERT_EQ(addTradesStream(quiet, "t.jsonl", again), "");
  EXPECT_TRUE(quiet.HeldOut.Trades.Trades.empty());
}

}  // namespace
}  // namespace corvane
