// Tests of the section combinations' trades: which trades are kept, their
// order on the equity curve (a tie in exit time included), the curve and its
// drawdown, and the long and short figures, against values worked out by
// hand.

#include "combo_trades.h"

#include <gtest/gtest.h>

#include <sstream>

namespace corvane {
namespace {

struct Trade {
  const char* symbol;
  const char* threshold;
  const char* side;
  int64_t entry, exit, hold;
  double roi, mfe, mae;
  const char* reason;
};

std::string tradeJSON(const Trade& t) {
  std::ostringstream s;
  s << "{\"run_at\":\"r\",\"host\":\"h\",\"provider\":\"okx_public\",\"inst_id\":\"" << t.symbol
    << "\",\"interval\":\"1h\",\"strategy\":\"s1\",\"threshold\":" << t.threshold
    << ",\"side\":\"" << t.side << "\",\"entry_time\":" << t.entry << ",\"exit_time\":" << t.exit
    << ",\"entry_index\":1,\"exit_index\":2,\"hold_bars\":" << t.hold
    << ",\"entry_price\":100,\"exit_price\":101,\"entry_rsi\":25,\"entry_hist\":0.1,"
       "\"entry_hist_slope\":0.01,\"confidence\":0.6,\"mfe_roi_pct\":"
    << t.mfe << ",\"mae_roi_pct\":" << t.mae << ",\"realized_roi_pct\":" << t.roi
    << ",\"tp_hits\":0,\"exit_reason\":\"" << t.reason << "\"}";
  return s.str();
}

// Five trades of s1 1h 0.1 over two symbols, read out of order; A and B
// both exit at 300 (A first by name). One trade of another threshold.
const Trade kTrades[] = {
    {"A", "0.1", "LONG", 350, 500, 15, -5, 1, -7, "stop_loss"},
    {"B", "0.1", "SHORT", 150, 300, 8, -6, 1.5, -7, "stop_loss"},
    {"B", "0.1", "SHORT", 320, 400, 3, 3, 4.5, -1, "tp_full"},
    {"A", "0.1", "LONG", 100, 200, 10, 4, 6, -1, "tp_full"},
    {"A", "0.2", "LONG", 100, 200, 10, 99, 99, 0, "tp_full"},
    {"A", "0.1", "LONG", 250, 300, 5, 1, 2, -0.5, "time_stop"},
};

ComboTrades collected() {
  ComboTrades c = comboTradesFor({ComboKey{"s1", "1h", 0.1}});
  for (const Trade& t : kTrades) {
    TradeLine line;
    EXPECT_EQ(parseTradeLine(tradeJSON(t), &line), "");
    EXPECT_TRUE(line.HasSectionFields);
    addSectionTrade(c, line);
  }
  TradeLine bare;
  EXPECT_EQ(parseTradeLine(R"({"inst_id":"A","interval":"1h","strategy":"s1","side":"LONG",)"
                           R"("realized_roi_pct":1,"exit_reason":"tp_full"})",
                           &bare),
            "");
  EXPECT_FALSE(bare.HasSectionFields);
  addSectionTrade(c, bare);
  sortSectionTrades(c);
  return c;
}

TEST(ComboTrades, KeepsTheSectionsTradesInExitOrder) {
  const ComboTrades c = collected();
  ASSERT_EQ(c.Trades.size(), 1u);
  const std::vector<SectionTrade>& t = c.Trades[0];
  ASSERT_EQ(t.size(), 5u);  // not the 0.2 trade, not the bare line
  EXPECT_EQ(c.WithoutSectionFields, 1);
  const double rois[] = {4, 1, -6, 3, -5};  // exit 200 A, 300 A, 300 B, 400 B, 500 A
  for (size_t i = 0; i < 5; i++) EXPECT_EQ(t[i].ROI, rois[i]) << i;
  EXPECT_EQ(c.Symbols[t[1].Symbol], "A");
  EXPECT_EQ(c.Symbols[t[2].Symbol], "B");
  EXPECT_EQ(c.Reasons[t[0].Reason], "tp_full");
}

// The trades as the model hands them on with a cost per trade: each ROI
// less the cost.
std::vector<SectionTrade> netOf(std::vector<SectionTrade> trades, double cost) {
  for (SectionTrade& t : trades) t.ROI -= cost;
  return trades;
}

TEST(ComboTrades, EquityCurveAndDrawdown) {
  const ComboTrades c = collected();
  struct Case {
    double cost;
    std::vector<double> points;
    double drawdown;
    size_t peak, trough;
  } cases[] = {
      // 4, 5, -1, 2, -3: peak 5 after trade 2, trough -3 after trade 5.
      {0, {4, 5, -1, 2, -3}, 8, 2, 5},
      // Net of 1 a trade: 3, 3, -4, -2, -8: the first 3 is the peak.
      {1, {3, 3, -4, -2, -8}, 11, 1, 5},
  };
  for (const Case& k : cases) {
    const EquityCurve e = equityCurve(netOf(c.Trades[0], k.cost));
    ASSERT_EQ(e.Points.size(), k.points.size());
    for (size_t i = 0; i < k.points.size(); i++) EXPECT_DOUBLE_EQ(e.Points[i], k.points[i]);
    EXPECT_DOUBLE_EQ(e.MaxDrawdown, k.drawdown) << k.cost;
    EXPECT_EQ(e.PeakIndex, k.peak) << k.cost;
    EXPECT_EQ(e.TroughIndex, k.trough) << k.cost;
  }
  // Falling from the start: the start is the peak. Rising only: no drawdown.
  SectionTrade down, up;
  down.ROI = -2;
  up.ROI = 3;
  const EquityCurve fall = equityCurve({down, up});
  EXPECT_DOUBLE_EQ(fall.MaxDrawdown, 2);
  EXPECT_EQ(fall.PeakIndex, 0u);
  EXPECT_EQ(fall.TroughIndex, 1u);
  EXPECT_DOUBLE_EQ(equityCurve({up, up}).MaxDrawdown, 0);
  EXPECT_TRUE(equityCurve({}).Points.empty());
}

TEST(ComboTrades, LongAndShortApart) {
  const ComboTrades c = collected();
  struct Case {
    TradeSide side;
    double cost;
    SideFigures want;
  } cases[] = {
      // Long: ROI 4, 1, -5; hold 10, 5, 15; MFE 6, 2, 1; MAE -1, -0.5, -7.
      {TradeSide::Long, 0, {3, 2, 0, 10, 10, 15, 3, -8.5 / 3}},
      {TradeSide::Long, 1, {3, 1, -1, 10, 10, 15, 3, -8.5 / 3}},
      // Short: ROI -6, 3; hold 8, 3; MFE 1.5, 4.5; MAE -7, -1.
      {TradeSide::Short, 0, {2, 1, -1.5, 5.5, 5.5, 8, 3, -4}},
      {TradeSide::Short, 1, {2, 1, -2.5, 5.5, 5.5, 8, 3, -4}},
  };
  for (const Case& k : cases) {
    const SideFigures f = sideFigures(netOf(c.Trades[0], k.cost), k.side);
    EXPECT_EQ(f.Trades, k.want.Trades);
    EXPECT_EQ(f.Wins, k.want.Wins);
    EXPECT_DOUBLE_EQ(f.MeanROI, k.want.MeanROI);
    EXPECT_DOUBLE_EQ(f.MeanHoldBars, k.want.MeanHoldBars);
    EXPECT_DOUBLE_EQ(f.MedianHoldBars, k.want.MedianHoldBars);
    EXPECT_EQ(f.MaxHoldBars, k.want.MaxHoldBars);
    EXPECT_NEAR(f.MeanMFE, k.want.MeanMFE, 1e-6);
    EXPECT_NEAR(f.MeanMAE, k.want.MeanMAE, 1e-6);
  }
  EXPECT_EQ(sideFigures(c.Trades[0], TradeSide::Other).Trades, 0);
}

}  // namespace
}  // namespace corvane
