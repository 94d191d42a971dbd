// Tests of the ranked combinations' sections: anchors and ranks, the
// per-symbol table and its cut, the chart links, gross and net figures, the
// equity curve's drawdown, and the page without a trades file.

#include "combo_sections.h"

#include <gtest/gtest.h>

#include <string>

#include "charts.h"
#include "costs.h"
#include "equity_chart.h"
#include "ranking.h"

namespace corvane {
namespace {

size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    n++;
  }
  return n;
}

TradeLine trade(const char* symbol, const char* side, int64_t entry, int64_t exit, double roi,
                const char* reason) {
  TradeLine t;
  t.InstID = symbol;
  t.Interval = "1h";
  t.Strategy = "s1";
  t.Threshold = 0.1;
  t.Side = side;
  t.EntryTime = entry;
  t.ExitTime = exit;
  t.HoldBars = 4;
  t.MFE = 2;
  t.MAE = -1;
  t.RealizedROI = roi;
  t.ExitReason = reason;
  t.HasSectionFields = true;
  return t;
}

// Two ranked combinations: s1 1h 0.1 (= 0.2) first with two symbols, then
// s2 5m 0.3 with forty.
Verdict fixture() {
  Verdict v;
  v.Compared = 7;
  ComboFigures a;
  a.Key = ComboKey{"s1", "1h", 0.1};
  a.Thresholds = {0.1, 0.2};
  a.Name = "s1 1h 0.1 = 0.2";
  a.Anchor = "combo-s1-1h-0.1";
  a.Trades = 5;
  a.SymbolsWithTrades = 2;
  a.Symbols = {SymbolRow{"A", 3, 2, 1, 0, 7.5}, SymbolRow{"Z", 0, 0, 0, 0, 0},
               SymbolRow{"Y", 0, 0, 0, 0, 0}, SymbolRow{"B", 2, 1, 1, -3, 12.25}};
  ComboFigures b;
  b.Key = ComboKey{"s2", "5m", 0.3};
  b.Thresholds = {0.3};
  b.Name = "s2 5m 0.3";
  b.Anchor = "combo-s2-5m-0.3";
  for (int i = 0; i < 40; i++) {
    b.Symbols.push_back(
        SymbolRow{std::string("S").append(std::to_string(100 + i)), 1, 0, 1, -1.0 * i, 1});
  }
  v.Ranked = {a, b};
  return v;
}

// The trades of the first: exits 200 A, 300 A, 300 B, 400 B, 500 A with
// ROI 4, 1, -6, 3, -5 (read out of order).
ComboTrades fixtureTrades(const Verdict& v) {
  ComboTrades c = comboTradesFor({v.Ranked[0].Key, v.Ranked[1].Key});
  for (const TradeLine& t : {trade("A", "LONG", 350, 500, -5, "stop_loss"),
                             trade("B", "SHORT", 150, 300, -6, "stop_loss"),
                             trade("B", "SHORT", 320, 400, 3, "tp_full"),
                             trade("A", "LONG", 100, 200, 4, "tp_full"),
                             trade("A", "LONG", 250, 300, 1, "time_stop")}) {
    addSectionTrade(c, t);
  }
  sortSectionTrades(c);
  return c;
}

TEST(ComboSections, AnchorsRanksAndSymbolTables) {
  const Verdict v = fixture();
  SectionsInput in;
  in.Figures = &v;
  in.Combos = {&v.Ranked[0], &v.Ranked[1]};
  in.ChartAnchor = [](const ComboKey& k, const std::string& id) {
    return k.Strategy == "s1" && id == "B" ? std::string("chart-B-1h") : std::string();
  };
  const std::string html = comboSectionsHTML(in);
  EXPECT_NE(html.find("<section class=\"combo\" id=\"combo-s1-1h-0.1\"><h2>s1 1h 0.1 = 0.2</h2>"),
            std::string::npos);
  EXPECT_NE(html.find("Rank 1 of 7"), std::string::npos);
  EXPECT_NE(html.find("Rank 2 of 7"), std::string::npos);
  EXPECT_NE(html.find("gross: before fees, funding and slippage"), std::string::npos);
  // Symbol, trades, win rate, ROI, max drawdown; B links to its chart.
  EXPECT_NE(html.find("<tr><td>A</td><td class=\"n\">3</td><td class=\"n\">66.7%</td>"
                      "<td class=\"n \">0.00</td><td class=\"n\">7.50</td></tr>"),
            std::string::npos);
  EXPECT_NE(html.find("<tr><td><a href=\"#chart-B-1h\">B</a></td><td class=\"n\">2</td>"
                      "<td class=\"n\">50.0%</td><td class=\"n neg\">-3.00</td>"
                      "<td class=\"n\">12.25</td></tr>"),
            std::string::npos);
  // Symbols without a trade: after the others, in one line.
  EXPECT_NE(html.find("<td class=\"n\">12.25</td></tr></tbody></table></div>"
                      "<p class=\"note\">2 symbols without a trade: Z, Y</p>"),
            std::string::npos);
  EXPECT_EQ(html.find("<tr><td>Z</td>"), std::string::npos);
  // Forty symbols: the first 25 and the last 10, the 5 between counted.
  EXPECT_NE(html.find("S124"), std::string::npos);
  EXPECT_EQ(html.find("S125"), std::string::npos);
  EXPECT_EQ(html.find("S129"), std::string::npos);
  EXPECT_NE(html.find("S130"), std::string::npos);
  EXPECT_NE(html.find("… 5 symbols between not listed"), std::string::npos);
  // Without a trades file: one line says what it would add, and no chart.
  EXPECT_EQ(count(html, "need the trades file (-trades)"), 2u);
  EXPECT_EQ(html.find("<svg"), std::string::npos);

  EXPECT_EQ(sectionAnchor(in.Combos, ComboKey{"s1", "1h", 0.2}), "combo-s1-1h-0.1");
  EXPECT_EQ(sectionAnchor(in.Combos, ComboKey{"s2", "5m", 0.3}), "combo-s2-5m-0.3");
  EXPECT_EQ(sectionAnchor(in.Combos, ComboKey{"s2", "5m", 0.1}), "");
}

TEST(ComboSections, TradeFiguresGrossAndNet) {
  Verdict v = fixture();
  const ComboTrades trades = fixtureTrades(v);
  struct Case {
    bool hasFee;
    double fee;
    std::string label, drawdown, longRow;
  } cases[] = {
      // Equity 4, 5, -1, 2, -3: deepest fall 5 -> -3. Long: 4, 1, -5.
      {false, 0, "gross: before fees, funding and slippage",
       "Deepest equity-curve drawdown 8.00 ROI points, ending at -3.00",
       "<tr><td>Long</td><td class=\"n\">3</td><td class=\"n\">66.7%</td>"
       "<td class=\"n \">0.00</td><td class=\"n\">4.0</td>"},
      // 0.1 % per side costs 2 × 0.1 × 5 = 1 point a trade: 3, 3, -4, -2, -8.
      {true, 0.1, "net of 0.1 % per side", "Deepest equity-curve drawdown 11.00 ROI points, ending at -8.00",
       "<tr><td>Long</td><td class=\"n\">3</td><td class=\"n\">33.3%</td>"
       "<td class=\"n neg\">-1.00</td><td class=\"n\">4.0</td>"},
  };
  for (const Case& k : cases) {
    v.HasFee = k.hasFee;
    v.FeePct = k.fee;
    v.CostPerTrade = k.hasFee ? roiCostPerTrade(k.fee) : 0;
    // The trades as the model hands them on: net of the cost.
    ComboTrades net = trades;
    for (auto& section : net.Trades) {
      for (SectionTrade& t : section) t.ROI -= v.CostPerTrade;
    }
    SectionsInput in;
    in.Figures = &v;
    in.Combos = {&v.Ranked[0], &v.Ranked[1]};
    in.Trades = &net;
    const std::string html = comboSectionsHTML(in);
    EXPECT_NE(html.find(k.label), std::string::npos) << k.label;
    EXPECT_NE(html.find(k.drawdown), std::string::npos) << k.label;
    EXPECT_NE(html.find(k.longRow), std::string::npos) << k.label;
    EXPECT_EQ(count(html, "<svg class=\"equity\""), 1u);
    EXPECT_EQ(count(html, "<svg class=\"histogram\""), 1u);
    EXPECT_NE(html.find("stop_loss"), std::string::npos);
    EXPECT_NE(html.find("The trades files hold no trade of this combination"),
              std::string::npos);
  }
}

TEST(ComboSections, LongEquityCurvesAreDrawnFromTheirExtremes) {
  // 10,000 trades of +1 but one of -6,999 at trade 6,000: the curve's lowest
  // point (the trough, 1,000 below 0 after trade 6,000) must stay drawn.
  std::vector<SectionTrade> trades(10000);
  for (SectionTrade& t : trades) t.ROI = 1;
  trades[5999].ROI = -6999;
  const EquityCurve e = equityCurve(trades);
  EXPECT_DOUBLE_EQ(e.MaxDrawdown, 6999);  // from 5,999 to -1,000
  EXPECT_EQ(e.TroughIndex, 6000u);
  const std::string svg = equitySVG(e);
  const size_t from = svg.find("<polyline class=\"equity-line\" fill=\"none\" points=\"");
  ASSERT_NE(from, std::string::npos);
  const std::string points = svg.substr(from, svg.find('"', from + 53) - from);
  EXPECT_LE(count(points, ","), kMaxEquityPoints + 1);
  EXPECT_GE(count(points, ","), kMaxEquityPoints / 2);
  // The trough is the plot's bottom edge: 12 + 160 px.
  EXPECT_NE(points.find(",172 "), std::string::npos);
  EXPECT_NE(svg.find("-1,000.00"), std::string::npos);  // the scale's bottom, the trough
  EXPECT_NE(svg.find("6,999.00 ROI points at the deepest"), std::string::npos);
}

TEST(ComboSections, HeatmapCellsLinkToTheirSections) {
  const Verdict v = fixture();
  Report r;
  for (const ComboKey& k : {ComboKey{"s1", "1h", 0.1}, ComboKey{"s1", "1h", 0.2},
                            ComboKey{"s1", "1h", 0.3}, ComboKey{"s2", "5m", 0.3}}) {
    Tally& t = r.Combos[k];
    t.Lines = 1;
    t.Trades = 1;
  }
  const std::string html =
      heatmapPanels(r, heatmapAxes(r), HeatMetric::ROI, {}, {&v.Ranked[0]});
  // Both thresholds of the merged row link to its section; others do not.
  EXPECT_EQ(count(html, "<a href=\"#combo-s1-1h-0.1\"><g class=\"cell\">"), 2u);
  EXPECT_EQ(count(html, "<a href="), 2u);
}

}  // namespace
}  // namespace corvane
