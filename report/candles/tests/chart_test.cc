// Tests of the series charts' own parts: the time and price axes, the
// anchors, the choice of series, and the SVG of a chart drawn from candles
// whose indicators are known by hand.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "chart_axis.h"
#include "chart_section.h"
#include "chart_select.h"
#include "chart_svg.h"
#include "costs.h"

namespace corvane {
namespace {

constexpr int64_t kHourMs = 3600 * 1000;
constexpr int64_t kDayMs = 24 * kHourMs;
constexpr int64_t k2024 = 1704067200000;  // 2024-01-01 00:00 UTC

std::vector<std::string> labels(const std::vector<TimeTick>& ticks) {
  std::vector<std::string> out;
  for (const TimeTick& t : ticks) out.push_back(t.Label);
  return out;
}

TEST(ChartAxis, TimeTicksFollowTheSpanOfTheSeries) {
  // 300 one-minute candles span 4 h 59 min: hourly ticks, the first with
  // its date.
  EXPECT_EQ(labels(timeTicks(k2024, k2024 + 299 * 60000)),
            (std::vector<std::string>{"01-01 00:00", "01:00", "02:00", "03:00", "04:00"}));
  // 300 two-hour candles span 24 days 22 h: every fifth day of the epoch
  // (2024-01-03 is day 19725), the first with its year.
  EXPECT_EQ(labels(timeTicks(k2024, k2024 + 299 * 2 * kHourMs)),
            (std::vector<std::string>{"2024-01-03", "01-08", "01-13", "01-18", "01-23"}));
  // Hourly candles across midnight: the date where it changes.
  EXPECT_EQ(labels(timeTicks(k2024 - 3 * kHourMs, k2024 + 2 * kHourMs)),
            (std::vector<std::string>{"12-31 21:00", "22:00", "23:00", "01-01 00:00", "01:00",
                                      "02:00"}));
  // Before the epoch, and nothing for a reversed or unusable range.
  EXPECT_EQ(labels(timeTicks(-kDayMs, -kDayMs + 30 * 60000)).front(), "12-31 00:00");
  EXPECT_TRUE(timeTicks(5, 4).empty());
  EXPECT_TRUE(timeTicks(INT64_MAX - 10, INT64_MAX).empty());
  EXPECT_EQ(utcMinute(k2024 + 13 * kHourMs + 5 * 60000), "2024-01-01 13:05");
}

TEST(ChartAxis, TimeTicksStayFewWhateverTheSpan) {
  // Ten years (3,653 days): 2 years of 365 days apart, from the first
  // multiple of 730 days after 2024-01-01 (day 19,723 of the epoch).
  EXPECT_EQ(labels(timeTicks(k2024, k2024 + 3653 * kDayMs)),
            (std::vector<std::string>{"2025-12-18", "2027-12-18", "2029-12-17", "2031-12-17",
                                      "2033-12-16"}));
  // A stamp in microseconds among milliseconds, and a span of 4e18 ms.
  for (const auto& [first, last] : {std::pair<int64_t, int64_t>{k2024, k2024 * 1000},
                                    {-2000000000000000000, 2000000000000000000}}) {
    const std::vector<TimeTick> ticks = timeTicks(first, last);
    EXPECT_GE(ticks.size(), 2u) << last;
    EXPECT_LE(ticks.size(), 8u) << last;
  }
}

TEST(ChartAxis, RoundTicksAndCoordinates) {
  const std::vector<double> t = roundTicks(0.95, 1.27, 5);  // raw step 0.064: 0.1
  ASSERT_EQ(t.size(), 3u);
  EXPECT_NEAR(t[0], 1.0, 1e-12);
  EXPECT_NEAR(t[2], 1.2, 1e-12);
  EXPECT_EQ(roundTicks(3, 3, 5), std::vector<double>{3});
  const std::pair<double, const char*> cases[] = {
      {12.34, "12.3"}, {7.96, "8"}, {-0.04, "0"}, {-2.25, "-2.2"}, {1e308 * 10, "0"}};
  for (const auto& [v, want] : cases) EXPECT_EQ(coord(v), want) << v;
}

TEST(ChartSection, AnchorsAreDistinctAndSafe) {
  EXPECT_EQ(chartAnchor("BTC-USDT-SWAP", "1h"), "chart-BTC-USDT-SWAP.1h");
  EXPECT_EQ(chartAnchor("A B\"<", "1m"), "chart-A_20B_22_3C.1m");
  // "." and "_" are written out, so the joint stays unambiguous.
  EXPECT_NE(chartAnchor("A.1h", "2h"), chartAnchor("A", "1h.2h"));
  EXPECT_NE(chartAnchor("A_2E", "1h"), chartAnchor("A.", "1h"));
}

ComboExtremes unfound(ComboKey k) {
  ComboExtremes e;
  e.Combo = std::move(k);
  return e;
}

ComboExtremes extremes(const std::string& strategy, const std::string& best,
                       const std::string& worst) {
  ComboExtremes e = unfound(ComboKey{strategy, "1h", 0.1});
  e.Found = true;
  e.Best = SeriesRef{best, "1h"};
  e.Worst = SeriesRef{worst, "1h"};
  return e;
}

TEST(ChartSelect, AskedSeriesFirstThenBestAndWorstOnceEachUpToTheCap) {
  std::vector<ComboExtremes> combos = {extremes("s1", "A", "B"), extremes("s2", "B", "B"),
                                       unfound(ComboKey{"s3", "1h", 0.2})};
  const ChartSelection sel = selectCharts({SeriesRef{"Z", "2h"}}, combos);
  ASSERT_EQ(sel.Picks.size(), 3u);
  EXPECT_EQ(sel.Picks[0].Series, (SeriesRef{"Z", "2h"}));
  EXPECT_TRUE(sel.Picks[0].AllCombos);
  EXPECT_EQ(sel.Picks[1].Series.InstID, "A");
  // B is the worst of s1 and the best of s2: one chart, two rows.
  EXPECT_EQ(sel.Picks[2].Series.InstID, "B");
  EXPECT_EQ(sel.Picks[2].Combos.size(), 2u);
  EXPECT_EQ(pickCaption(sel.Picks[2]), "worst series of s1 1h 0.1 (0.00%); best series of s2 1h 0.1 (0.00%)");
  // Thresholds that give one series the same place and ROI are named together.
  ChartPick same{SeriesRef{"A", "1h"}, {}, false, {}};
  for (double th : {0.05, 0.1}) same.Why.push_back(PickReason{false, true, ComboKey{"s", "1h", th}, 4.5});
  same.Why.push_back(PickReason{false, true, ComboKey{"s", "1h", 0.2}, 3});
  same.Why.push_back(PickReason{true, false, {}, 0});
  EXPECT_EQ(pickCaption(same),
            "best series of s 1h 0.05, 0.1 (+4.50%); best series of s 1h 0.2 (+3.00%); asked for "
            "with -series");

  std::vector<ComboExtremes> many;
  for (int i = 0; i < 20; i++) {
    const std::string n = std::to_string(i);
    many.push_back(extremes(std::string("s").append(n), std::string("B").append(n),
                            std::string("W").append(n)));
  }
  const ChartSelection full = selectCharts({}, many);
  EXPECT_EQ(full.Picks.size(), kMaxCharts);
  EXPECT_EQ(full.Left, 40 - static_cast<int64_t>(kMaxCharts));
}

std::string resultLine(const std::string& symbol, double threshold, int trades, const char* roi,
                       const char* error = nullptr) {
  return std::string("{\"run_at\":\"r\",\"host\":\"h\",\"provider\":\"okx_public\",\"inst_id\":\"") +
         symbol + "\",\"interval\":\"1h\",\"strategy\":\"strategy1_baseline\",\"threshold\":" +
         (threshold == 0.1 ? "0.1" : "0.2") + ",\"candles\":300,\"metrics\":{\"trades\":" +
         std::to_string(trades) + ",\"wins\":0,\"losses\":" + std::to_string(trades) +
         ",\"win_rate\":0,\"realized_roi_pct\":" + roi + ",\"max_drawdown_pct\":0}" +
         (error ? std::string(",\"error\":\"") + error + "\"" : "") + "}\n";
}

TEST(ChartSelect, ExtremesAmongTheSeriesThatTradedNetOfCosts) {
  const std::string lines =
      resultLine("C", 0.1, 2, "6") + resultLine("A", 0.1, 1, "5.5") +
      resultLine("B", 0.1, 3, "-7") + resultLine("D", 0.1, 0, "-99") +  // no trade
      resultLine("E", 0.1, 0, "0", "boom") + "not json\n" +
      resultLine("F", 0.2, 4, "50");  // another combination
  struct Case {
    double fee;
    std::string best;
    double bestROI, worstROI;
  } cases[] = {
      {0, "C", 6, -7},
      // 0.25 % per side costs 2.5 a trade: C 6 − 5 = 1, A 5.5 − 2.5 = 3, B −14.5.
      {0.25, "A", 3, -14.5},
  };
  for (const Case& c : cases) {
    Report r;
    if (c.fee > 0) r.Cost = feeCosts(c.fee);
    std::istringstream in(lines);
    ASSERT_EQ(addResultsStream(r, "results.jsonl", in), "");
    std::vector<ComboExtremes> combos = {unfound(ComboKey{"strategy1_baseline", "1h", 0.1}),
                                         unfound(ComboKey{"strategy1_baseline", "2h", 0.1})};
    findComboExtremes(r, &combos);
    EXPECT_TRUE(combos[0].Found);
    EXPECT_EQ(combos[0].Best.InstID, c.best);
    EXPECT_EQ(combos[0].Best.Interval, "1h");
    EXPECT_DOUBLE_EQ(combos[0].BestROI, c.bestROI);
    EXPECT_EQ(combos[0].Worst.InstID, "B");
    EXPECT_DOUBLE_EQ(combos[0].WorstROI, c.worstROI);
    EXPECT_FALSE(combos[1].Found);
  }
}

size_t countOf(const std::string& s, const std::string& needle) {
  size_t n = 0;
  for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) n++;
  return n;
}

// 100 hourly candles whose closes rise by 1 every hour: every change is a
// gain, so RSI 14 is 100 from the 15th candle on and undefined before.
ChartSeries risingSeries() {
  std::vector<Candle> candles;
  for (int i = 0; i < 100; i++) {
    const double close = 100 + i;
    candles.push_back(Candle{k2024 + i * kHourMs, close - 1, close + 0.5, close - 1.5, close, 1});
  }
  return makeChartSeries("X-USDT-SWAP", "1h", std::move(candles));
}

TEST(ChartSVG, CandlesIndicatorsAndMarkers) {
  const ChartSeries s = risingSeries();
  ChartRow row{"strat<&>", 0.1, {}};
  row.Trades.push_back(ChartTrade{"LONG", k2024 + 40 * kHourMs, k2024 + 50 * kHourMs, 140, 150,
                                  100, 0.5, 12.5, "tp_full"});
  row.Trades.push_back(ChartTrade{"SHORT", k2024 + 60 * kHourMs, k2024 + 70 * kHourMs, 160, 170,
                                  100, -0.5, -10, "stop_loss"});
  // Half an hour off the candles: another run's trade.
  row.Trades.push_back(ChartTrade{"LONG", k2024 + 30 * kHourMs + 1800000, k2024 + 35 * kHourMs,
                                  1, 1, 1, 1, 1, "x"});
  const ChartSVG svg = seriesChartSVG(s, {row});
  EXPECT_EQ(svg.Unplaced, 1);
  EXPECT_EQ(svg.SVG.rfind("<svg class=\"sc\" data-series=\"X-USDT-SWAP/1h\"", 0), 0u);

  std::vector<int64_t> times;
  const std::regex dataT("data-t=\"(-?[0-9]+)\"");
  for (auto it = std::sregex_iterator(svg.SVG.begin(), svg.SVG.end(), dataT);
       it != std::sregex_iterator(); ++it) {
    times.push_back(std::stoll((*it)[1]));
  }
  ASSERT_EQ(times.size(), 100u);
  for (size_t i = 0; i < times.size(); i++) EXPECT_EQ(times[i], k2024 + int64_t(i) * kHourMs);

  EXPECT_EQ(countOf(svg.SVG, "data-rsi=\""), 100u - 14);
  EXPECT_EQ(countOf(svg.SVG, "data-rsi=\"100\""), 100u - 14);
  EXPECT_EQ(countOf(svg.SVG, "data-entry=\"" + std::to_string(k2024 + 40 * kHourMs) + "\""), 1u);
  EXPECT_EQ(countOf(svg.SVG, "data-exit=\"" + std::to_string(k2024 + 70 * kHourMs) + "\""), 1u);
  EXPECT_EQ(countOf(svg.SVG, "data-entry="), 2u);
  EXPECT_EQ(countOf(svg.SVG, "class=\"em lg\""), 1u);
  EXPECT_EQ(countOf(svg.SVG, "class=\"em sh\""), 1u);
  EXPECT_NE(svg.SVG.find("tp_full"), std::string::npos);
  EXPECT_NE(svg.SVG.find("realized ROI +12.50%"), std::string::npos);
  EXPECT_NE(svg.SVG.find("strat&lt;&amp;&gt;"), std::string::npos);
  EXPECT_EQ(svg.SVG.find("strat<"), std::string::npos);
  EXPECT_EQ(svg.SVG.find("nan"), std::string::npos);
  EXPECT_EQ(svg.SVG.find("inf"), std::string::npos);
  EXPECT_EQ(countOf(svg.SVG, "<svg"), countOf(svg.SVG, "</svg>"));
}

TEST(ChartSVG, FlatAndTinySeriesStayFinite) {
  // Equal prices (no price range, histogram 0 everywhere) and a single candle.
  std::vector<Candle> flat(90, Candle{k2024, 5, 5, 5, 5, 0});
  for (size_t i = 0; i < flat.size(); i++) flat[i].OpenTime = k2024 + int64_t(i) * 60000;
  for (const ChartSeries& s :
       {makeChartSeries("F", "1m", flat), makeChartSeries("F", "1m", {flat[0]})}) {
    const ChartSVG svg = seriesChartSVG(s, {});
    EXPECT_EQ(svg.SVG.find("nan"), std::string::npos);
    EXPECT_EQ(svg.SVG.find("inf"), std::string::npos);
    EXPECT_EQ(countOf(svg.SVG, "data-t="), s.Candles.size());
  }
}

// 38,000 one-minute candles (the archive's caps allow about that many) are
// drawn as 600 buckets, and a one-candle spike stays drawn: the price frame
// from 99 to 1000 widened by 4 % (36.04) on each side puts 1000 at
// 8 + 36.04 / 973.08 × 240 = 16.9, and candle 20,001 lies in bucket 315
// (candles 19,950 to 20,012), whose middle is 8 + 19,981.5 × 916 / 38,000
// = 489.7.
TEST(ChartSVG, LongSeriesAreDrawnInBoundedBuckets) {
  std::vector<Candle> candles(38000, Candle{k2024, 100, 101, 99, 100, 1});
  for (size_t i = 0; i < candles.size(); i++) candles[i].OpenTime = k2024 + int64_t(i) * 60000;
  candles[20001].High = 1000;
  ChartRow row{"s", 0.1, {}};
  for (int64_t i = 0; i < 1200; i++) {
    row.Trades.push_back(ChartTrade{"LONG", k2024 + i * 30 * 60000, k2024 + i * 30 * 60000 + 60000,
                                    100, 100, 50, 0, 1, "tp_full"});
  }
  const ChartSVG svg = seriesChartSVG(makeChartSeries("X", "1m", std::move(candles)), {row});
  EXPECT_EQ(countOf(svg.SVG, "data-t=\""), 600u);
  EXPECT_EQ(countOf(svg.SVG, "data-candles=\"63\""), 400u);  // 600 × 63.33: 400 of 63, 200 of 64
  EXPECT_EQ(countOf(svg.SVG, "data-candles=\"64\""), 200u);
  EXPECT_EQ(countOf(svg.SVG, "data-rsi="), 0u);
  EXPECT_NE(svg.SVG.find("d=\"M489.7 16.9V"), std::string::npos);
  EXPECT_EQ(countOf(svg.SVG, "data-entry="), 500u);
  EXPECT_EQ(svg.Unmarked, 700);
  EXPECT_LT(svg.SVG.size(), 1000000u);
}

// What makes a chart readable: the labels of a row above its markers, the
// RSI panel's scale, the MACD panel's zero, and time labels apart.
TEST(ChartSVG, LabelsStayClearOfMarkersAndOfEachOther) {
  const ChartSeries s = risingSeries();
  ChartRow row{"strategy1_baseline", 0.1, {}};
  row.Trades.push_back(ChartTrade{"LONG", k2024, k2024 + 5 * kHourMs, 99, 105, 30, 0.1, 5, "x"});
  const std::string svg = seriesChartSVG(s, {row}).SVG;
  std::smatch m;
  // The row's label and its first entry marker (a triangle from mid + 4).
  ASSERT_TRUE(std::regex_search(svg, m, std::regex("y=\"([0-9.]+)\" class=\"rl\"")));
  const double labelY = std::stod(m[1]);
  ASSERT_TRUE(std::regex_search(svg, m, std::regex("class=\"em lg\"[^>]* d=\"M[0-9.]+ ([0-9.]+)h8l-4 -8")));
  EXPECT_LT(labelY, std::stod(m[1]) - 8);
  // Value labels on the right: RSI 100, 60, 40, 0 and MACD's 0.
  std::vector<std::string> right;
  const std::regex valueLabel("<text x=\"928\" y=\"[0-9.]+\" class=\"al\">([^<]+)</text>");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), valueLabel);
       it != std::sregex_iterator(); ++it) {
    right.push_back((*it)[1]);
  }
  for (const char* want : {"100", "60", "40", "0"}) {
    EXPECT_NE(std::find(right.begin(), right.end(), want), right.end()) << want;
  }
  // Time labels (6 units a character): each ends before the next begins.
  double end = -1;
  const std::regex timeLabel("<text x=\"([0-9.]+)\" y=\"[0-9.]+\" class=\"al\" "
                             "text-anchor=\"middle\">([^<]+)</text>");
  int labelsSeen = 0;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), timeLabel);
       it != std::sregex_iterator(); ++it, ++labelsSeen) {
    const double half = 3.0 * static_cast<double>((*it)[2].length());
    const double x = std::stod((*it)[1]);
    EXPECT_GT(x - half, end) << (*it)[2];
    EXPECT_LE(x + half, 924) << (*it)[2];  // clear of "UTC" at 928
    end = x + half;
  }
  EXPECT_GE(labelsSeen, 3);
}

TEST(ChartSection, ChartsOfACombination) {
  ChartsSection s;
  const ComboKey a{"s1", "1h", 0.1}, b{"s1", "1h", 0.2};
  s.Picks.push_back(ChartPick{SeriesRef{"X", "1h"}, {a}, false, {}});
  s.Picks.push_back(ChartPick{SeriesRef{"Y", "1h"}, {b, a}, false, {}});
  EXPECT_EQ(chartsOfCombo(s, a), (std::vector<SeriesRef>{{"X", "1h"}, {"Y", "1h"}}));
  EXPECT_EQ(chartsOfCombo(s, b), (std::vector<SeriesRef>{{"Y", "1h"}}));
  EXPECT_TRUE(chartsOfCombo(s, ComboKey{"s1", "2h", 0.1}).empty());
}

TEST(ChartSection, WithoutAnArchiveOneLineSaysHowToGetOne) {
  const ChartsSection out = chartsSection(ChartsRequest{});
  EXPECT_NE(out.HTML.find("CORVANE_ARCHIVE=DIR"), std::string::npos);
  EXPECT_EQ(countOf(out.HTML, "<p"), 1u);
  EXPECT_TRUE(out.Problems.empty());
}

}  // namespace
}  // namespace corvane
