// Tests of the verdict on the combinations: each figure against values
// worked out by hand on small fixtures, with and without a fee; merging of
// thresholds with the same lines; the ranking; the bootstrap interval; the
// tested windows.

#include "combo_figures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "bootstrap.h"
#include "costs.h"

namespace corvane {
namespace {

struct Line {
  std::string symbol;
  int trades;
  int wins;
  std::string roi;
  std::string drawdown = "0";
  std::string strategy = "strategy1_baseline";
  std::string interval = "1h";
  std::string threshold = "0.1";
  int candles = 300;
};

std::string resultLine(const Line& l) {
  return "{\"run_at\":\"2026-01-02T03:04:05Z\",\"host\":\"h1\",\"provider\":\"okx_public\","
         "\"inst_id\":\"" + l.symbol + "\",\"interval\":\"" + l.interval + "\",\"strategy\":\"" +
         l.strategy + "\",\"threshold\":" + l.threshold + ",\"candles\":" +
         std::to_string(l.candles) + ",\"metrics\":{\"trades\":" + std::to_string(l.trades) +
         ",\"wins\":" + std::to_string(l.wins) + ",\"losses\":" +
         std::to_string(l.trades - l.wins) + ",\"win_rate\":0.5,\"realized_roi_pct\":" + l.roi +
         ",\"max_drawdown_pct\":" + l.drawdown + "}}";
}

std::string tradeLine(const std::string& roi, const std::string& threshold = "0.1") {
  return "{\"run_at\":\"r\",\"host\":\"h\",\"provider\":\"okx_public\",\"inst_id\":\"A\","
         "\"interval\":\"1h\",\"strategy\":\"strategy1_baseline\",\"threshold\":" + threshold +
         ",\"side\":\"LONG\",\"entry_time\":1,\"exit_time\":2,\"entry_index\":40,"
         "\"exit_index\":41,\"hold_bars\":1,\"entry_price\":100,\"exit_price\":98,"
         "\"entry_rsi\":25.5,\"entry_hist\":0.1,\"entry_hist_slope\":0.01,\"confidence\":0.6,"
         "\"mfe_roi_pct\":1,\"mae_roi_pct\":-10.5,\"realized_roi_pct\":" + roi +
         ",\"tp_hits\":0,\"exit_reason\":\"stop_loss\"}";
}

void readResults(Report& r, const std::vector<Line>& lines) {
  std::string text;
  for (const Line& l : lines) text += resultLine(l) + "\n";
  std::istringstream in(text);
  ASSERT_EQ(addResultsStream(r, "results.jsonl", in), "");
}

void readTrades(Report& r, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  std::istringstream in(text);
  ASSERT_EQ(addTradesStream(r, "trades.jsonl", in), "");
}

// Four symbols of one combination: 12 trades on three of them.
const std::vector<Line> kFourSymbols = {
    {"A", 4, 3, "10", "5"},
    {"B", 2, 0, "-6", "8"},
    {"C", 0, 0, "0", "0"},
    {"D", 6, 4, "12", "2.5"},
};

TEST(ReportVerdict, FiguresOfACombinationByHand) {
  struct Case {
    double fee;  // % per side; the cost is 2 × fee × 5 ROI points per trade
    double mean, medianSymbol, worstSymbol, roi;
    int64_t profitable;
    std::string first, last;  // of the symbols, best ROI first
  } cases[] = {
      // Gross: (10 − 6 + 12) ÷ 12 trades; symbols +10, −6, +12 (and C at 0).
      {0, 16.0 / 12, 10, -6, 16, 2, "D", "B"},
      // 0.05 % per side costs 0.5 a trade: +8, −7, +9.
      {0.05, 10.0 / 12, 8, -7, 10, 2, "D", "B"},
      // 0.5 % per side costs 5 a trade: −10, −16, −18; C without trades stays at 0.
      {0.5, -44.0 / 12, -16, -18, -44, 0, "C", "D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fee);
    Report r;
    if (c.fee > 0) r.Cost = feeCosts(c.fee);
    readResults(r, kFourSymbols);
    const Verdict v = rankCombinations(r);
    ASSERT_EQ(v.Ranked.size(), 1u);
    const ComboFigures& f = v.Ranked[0];
    EXPECT_EQ(f.Name, "strategy1_baseline 1h 0.1");
    EXPECT_EQ(f.Trades, 12);
    EXPECT_EQ(f.SymbolsWithTrades, 3);
    EXPECT_EQ(f.SymbolLines, 4);
    EXPECT_EQ(f.SymbolsProfitable, c.profitable);
    EXPECT_DOUBLE_EQ(f.ROI, c.roi);
    EXPECT_DOUBLE_EQ(f.MeanTradeROI, c.mean);
    EXPECT_DOUBLE_EQ(f.MedianSymbolROI, c.medianSymbol);
    EXPECT_DOUBLE_EQ(f.WorstSymbolROI, c.worstSymbol);
    // The sweep's drawdowns and wins, whatever the fee.
    EXPECT_DOUBLE_EQ(f.MeanMaxDrawdown, (5 + 8 + 2.5) / 3);
    EXPECT_DOUBLE_EQ(f.WorstMaxDrawdown, 8);
    EXPECT_DOUBLE_EQ(f.WinRate, 7.0 / 12);
    EXPECT_TRUE(f.TooFew);  // 12 trades
    // Every symbol with a line, best first; C with no trade among them.
    ASSERT_EQ(f.Symbols.size(), 4u);
    EXPECT_EQ(f.Symbols[0].InstID, c.first);
    EXPECT_EQ(f.Symbols[3].InstID, c.last);
    EXPECT_DOUBLE_EQ(sumValue(r.Total.ROI), c.roi);
  }
}

TEST(ReportVerdict, MedianTradeAndProfitFactorFromTheTradesFile) {
  struct Case {
    double fee;
    std::vector<std::string> rois;
    double median, profitFactor;
    std::string note;
  } cases[] = {
      // Sorted −2, −1, 3, 5: median (−1 + 3) ÷ 2; gains 8 ÷ losses 3.
      {0, {"5", "-2", "3", "-1"}, 1, 8.0 / 3, ""},
      // Less 0.5 each: −2.5, −1.5, 2.5, 4.5: median 0.5; 7 ÷ 4.
      {0.05, {"5", "-2", "3", "-1"}, 0.5, 7.0 / 4, ""},
      {0, {"5", "3", "4"}, 4, NAN, "no losing trade"},
      // 0.4 gross less 0.5 is a loss of 0.1.
      {0.05, {"5", "0.4"}, (4.5 - 0.1) / 2, 4.5 / 0.1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fee);
    Report r;
    if (c.fee > 0) r.Cost = feeCosts(c.fee);
    readResults(r, kFourSymbols);
    Verdict v = rankCombinations(r);
    std::vector<std::string> trades;
    for (const std::string& roi : c.rois) trades.push_back(tradeLine(roi));
    trades.push_back(tradeLine("-50", "0.2"));  // another combination's trade
    readTrades(r, trades);
    completeVerdict(v, r, 10);
    const ComboFigures& f = v.Ranked[0];
    EXPECT_NEAR(f.MedianTradeROI, c.median, 1e-12);
    if (std::isnan(c.profitFactor)) {
      EXPECT_TRUE(std::isnan(f.ProfitFactor));
    } else {
      EXPECT_NEAR(f.ProfitFactor, c.profitFactor, 1e-9);
    }
    EXPECT_EQ(f.ProfitFactorNote, c.note);
    // The trades section's figures are net as well: every trade, its exit
    // reason's sum, and whether it won.
    const double cost = roiCostPerTrade(c.fee);
    double sum = -50 - cost;
    int64_t wins = 0;
    for (const std::string& roi : c.rois) {
      sum += std::stod(roi) - cost;
      wins += std::stod(roi) - cost > 0 ? 1 : 0;
    }
    EXPECT_NEAR(sumValue(r.TradeROI), sum, 1e-9);
    EXPECT_NEAR(sumValue(r.ExitReasons["stop_loss"].ROI), sum, 1e-9);
    EXPECT_EQ(r.TradeWins, wins);
    EXPECT_EQ(r.TradeROIs.back(), -50 - cost);
  }
  Report r;
  readResults(r, kFourSymbols);
  Verdict v = rankCombinations(r);
  completeVerdict(v, r, 10);
  EXPECT_TRUE(std::isnan(v.Ranked[0].ProfitFactor));
  EXPECT_TRUE(std::isnan(v.Ranked[0].MedianTradeROI));
  EXPECT_EQ(v.Ranked[0].ProfitFactorNote, "no trades file");
}

TEST(ReportVerdict, TradesFileFiguresByHand) {
  // Two thresholds with the same result line (6 trades, 3 wins, +15) but
  // other trades: −5, −5, −5, 10, 10, 10 and −3, −3, −3, 8, 8, 8.
  const std::vector<Line> lines = {{"A", 6, 3, "15", "0", "strategy1_baseline", "1h", "0.1"},
                                   {"A", 6, 3, "15", "0", "strategy1_baseline", "1h", "0.2"}};
  std::vector<std::string> trades;
  for (const char* roi : {"-5", "-5", "-5", "10", "10", "10"}) trades.push_back(tradeLine(roi, "0.1"));
  for (const char* roi : {"-3", "-3", "-3", "8", "8", "8"}) trades.push_back(tradeLine(roi, "0.2"));
  // The last trade of 0.2 closed by the window's end.
  const std::string stop = "\"exit_reason\":\"stop_loss\"";
  trades.back().replace(trades.back().find(stop), stop.size(), "\"exit_reason\":\"end_of_window\"");

  // Without the trades file: one row, the sweep's drawdown (0: the sum was
  // never above 0 before it fell) and wins.
  Report lone;
  readResults(lone, lines);
  Verdict v = rankCombinations(lone);
  ASSERT_EQ(v.Ranked.size(), 1u);
  EXPECT_EQ(v.Ranked[0].Name, "strategy1_baseline 1h 0.1 = 0.2");
  EXPECT_EQ(v.Ranked[0].WorstMaxDrawdown, 0);

  struct Case {
    double fee;
    double drawdown01, drawdown02;  // of the running sum from 0
    double winRate01, profitFactor01;
  } cases[] = {
      // 0.1: −5, −10, −15, −5, 5, 15: from the start (0) down to −15.
      // 0.2: −3, −6, −9, −1, 7, 15: 9. Profit factor of 0.1: 30 ÷ 15.
      {0, 15, 9, 0.5, 2},
      // 0.5 % per side costs 5 a trade: 0.1 nets −10 ×3 then 5 ×3: −30, then
      // up to −15; 0.2 nets −8 ×3 then 3 ×3: down to −24. 15 ÷ 30.
      {0.5, 30, 24, 0.5, 0.5},
      // 1 % per side costs 10: 0.1 nets −15 ×3, then exactly 0 ×3, losses
      // all (no win; gains 0 ÷ losses 45): down to −45. 0.2 nets −13 ×3,
      // −2 ×3: −39, −41, −43, −45.
      {1, 45, 45, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fee);
    Report r;
    if (c.fee > 0) r.Cost = feeCosts(c.fee);
    readResults(r, lines);
    readTrades(r, trades);
    Verdict w = rankCombinations(r);
    completeVerdict(w, r, 10);
    // Other trades: two rows, whatever their equal lines.
    ASSERT_EQ(w.Ranked.size(), 2u);
    const ComboFigures& f01 = w.Ranked[0].Key.Threshold == 0.1 ? w.Ranked[0] : w.Ranked[1];
    const ComboFigures& f02 = w.Ranked[0].Key.Threshold == 0.1 ? w.Ranked[1] : w.Ranked[0];
    EXPECT_EQ(f01.Name, "strategy1_baseline 1h 0.1");
    EXPECT_DOUBLE_EQ(f01.WorstMaxDrawdown, c.drawdown01);
    EXPECT_DOUBLE_EQ(f01.MeanMaxDrawdown, c.drawdown01);
    EXPECT_DOUBLE_EQ(f02.WorstMaxDrawdown, c.drawdown02);
    EXPECT_DOUBLE_EQ(f01.WinRate, c.winRate01);
    EXPECT_DOUBLE_EQ(f01.ProfitFactor, c.profitFactor01);
    ASSERT_EQ(f01.Symbols.size(), 1u);
    EXPECT_DOUBLE_EQ(f01.Symbols[0].MaxDrawdownPct, c.drawdown01);
    EXPECT_EQ(f01.Symbols[0].Wins, static_cast<int64_t>(c.winRate01 * 6));
    EXPECT_EQ(f02.EndOfWindow, 1);
    EXPECT_EQ(f02.TradesInFiles, 6);
    EXPECT_EQ(f01.EndOfWindow, 0);
  }
}

// n symbols at `threshold` of `strategy` `interval`, each with `trades`
// trades and `roi`.
std::vector<Line> symbols(int n, int trades, const std::string& roi, const std::string& threshold,
                          const std::string& interval = "1h",
                          const std::string& strategy = "strategy1_baseline") {
  std::vector<Line> out;
  for (int i = 0; i < n; i++) {
    out.push_back(Line{"S" + std::to_string(i), trades, trades / 2, roi, "1.5", strategy, interval,
                       threshold});
  }
  return out;
}

std::vector<Line> concat(std::vector<std::vector<Line>> parts) {
  std::vector<Line> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ReportVerdict, ThresholdsWithTheSameLinesAreOneRow) {
  auto changed = symbols(6, 6, "12", "0.15");
  changed[3].drawdown = "1.25";  // one value differs: a row of its own
  Report r;
  readResults(r, concat({symbols(6, 6, "12", "0.1"), symbols(6, 6, "12", "0.05"), changed,
                         symbols(6, 6, "12", "0.1", "2h"),  // another interval
                         symbols(6, 0, "0", "0.3"), symbols(6, 0, "0", "0.4")}));
  const Verdict v = rankCombinations(r);
  ASSERT_EQ(v.Ranked.size(), 3u);
  EXPECT_EQ(v.Compared, 3);
  EXPECT_EQ(v.WithoutTrades, 1);  // 0.3 = 0.4
  std::vector<std::string> names;
  for (const ComboFigures& f : v.Ranked) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"strategy1_baseline 1h 0.05 = 0.1",
                                             "strategy1_baseline 1h 0.15",
                                             "strategy1_baseline 2h 0.1"}));
  EXPECT_EQ(v.Ranked[0].Thresholds, (std::vector<double>{0.05, 0.1}));
  EXPECT_EQ(v.Ranked[0].Key.Threshold, 0.05);
  EXPECT_EQ(v.Ranked[0].Anchor, "combo-strategy1_baseline-1h-0.05");
}

TEST(ReportVerdict, RankedByMeanPerTradeNotBySum) {
  Report r;
  readResults(r, concat({
                     symbols(40, 2, "1", "0.1"),          // sum 40, mean 0.5
                     symbols(5, 6, "6", "0.2"),           // sum 30, mean 1
                     symbols(2, 10, "100", "0.3"),        // mean 10 on 2 symbols: too few
                     symbols(8, 4, "-2", "0.4"),          // mean −0.5
                 }));
  Verdict v = rankCombinations(r);
  ASSERT_EQ(v.Ranked.size(), 4u);
  EXPECT_EQ(v.Ranked[0].Key.Threshold, 0.2);
  EXPECT_EQ(v.Ranked[1].Key.Threshold, 0.1);
  EXPECT_EQ(v.Ranked[2].Key.Threshold, 0.4);
  EXPECT_EQ(v.Ranked[3].Key.Threshold, 0.3);
  EXPECT_TRUE(v.Ranked[3].TooFew);
  EXPECT_FALSE(v.Ranked[0].TooFew);  // exactly 30 trades on 5 symbols
  // The same symbols all with the same mean: the interval is that point.
  completeVerdict(v, r, 10);
  for (const ComboFigures& f : v.Ranked) {
    EXPECT_EQ(f.CILow, f.MeanTradeROI) << f.Name;
    EXPECT_EQ(f.CIHigh, f.MeanTradeROI) << f.Name;
  }
  EXPECT_EQ(v.Resamples, kBootstrapResamples);
}

TEST(ReportVerdict, EqualMeansTieWhateverTheOrderOfTheirSums) {
  // Threshold 0.05 holds 0.3 and 0 on one trade each, 0.1 holds 0.1 and
  // 0.2: both means are 0.15, though 0.1 + 0.2 is 0.30000000000000004 in
  // floating point. A tie goes to the grid order: 0.05 first. With a fee
  // of 0.05 % per side (0.5 per trade) both are -0.35: still a tie.
  for (const double fee : {0.0, 0.05}) {
    Report r;
    if (fee > 0) r.Cost = feeCosts(fee);
    readResults(r, {{"A", 1, 1, "0.1"}, {"B", 1, 1, "0.2"},
                    {"A", 1, 1, "0.3", "0", "strategy1_baseline", "1h", "0.05"},
                    {"B", 1, 0, "0", "0", "strategy1_baseline", "1h", "0.05"}});
    const Verdict v = rankCombinations(r);
    ASSERT_EQ(v.Ranked.size(), 2u);
    EXPECT_EQ(v.Ranked[0].Key.Threshold, 0.05) << "fee " << fee;
    EXPECT_EQ(compareNetMeans(v.Ranked[0].Mean, v.Ranked[1].Mean, v.CostUnits), 0);
  }
}

TEST(ReportBootstrap, TheOrderOfTheSymbolsReadChangesNoDraw) {
  // Six symbols of other ROIs, read in two orders (as two shards given
  // either way round): the draws take them in byte order of their names,
  // so both intervals are the same, and not a single point.
  const std::vector<Line> lines{{"A", 2, 1, "4"},  {"B", 1, 0, "-3"}, {"C", 3, 2, "9"},
                                {"D", 1, 1, "2"},  {"E", 2, 0, "-5"}, {"F", 4, 3, "1"}};
  const std::vector<Line> reversed(lines.rbegin(), lines.rend());
  std::vector<std::pair<double, double>> intervals;
  for (const std::vector<Line>* order : {&lines, &reversed}) {
    Report r;
    readResults(r, *order);
    Verdict v = rankCombinations(r);
    completeVerdict(v, r, 10);
    ASSERT_EQ(v.Ranked.size(), 1u);
    intervals.emplace_back(v.Ranked[0].CILow, v.Ranked[0].CIHigh);
  }
  EXPECT_LT(intervals[0].first, intervals[0].second);
  EXPECT_EQ(intervals[0], intervals[1]);
}

TEST(ReportVerdict, SectionsForTheTopAndTheBottomOfTheJudged) {
  // `judged` rows that can be judged, then one with too few trades: the top
  // 20 of all rows, and the bottom 5 of the judged ones.
  struct Case {
    size_t judged, picked, last;
  } cases[] = {{3, 4, 3}, {20, 20, 19}, {22, 22, 21}, {30, 25, 29}};
  for (const Case& c : cases) {
    Verdict v;
    v.Ranked.resize(c.judged);
    v.Ranked.push_back(ComboFigures{});
    v.Ranked.back().TooFew = true;
    const auto picked = sectionCombos(v);
    EXPECT_EQ(picked.size(), c.picked) << c.judged;
    EXPECT_EQ(picked.back(), &v.Ranked[c.last]) << c.judged;
    if (c.judged == 30) {
      EXPECT_EQ(picked[20], &v.Ranked[25]);
    }
  }
}

TEST(ReportBootstrap, TheGeneratorAndTheInterval) {
  // splitmix64's published first outputs from state 0.
  SplitMix64 g{0};
  EXPECT_EQ(nextRandom(g), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(nextRandom(g), 0x6e789e6aa1b965f4ULL);
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  for (int i = 0; i < 1000; i++) EXPECT_LT(drawBelow(g, 3), 3u);

  // Two symbols with means 1 and 5: every resample mean lies between them,
  // and 1000 resamples of two symbols draw both ways.
  const std::vector<SymbolSample> two = {{1, 1}, {10, 2}};
  const Interval90 ci = bootstrapMeanTradeROI(two, 7, 1000);
  EXPECT_GE(ci.Low, 1);
  EXPECT_LE(ci.High, 5);
  EXPECT_LT(ci.Low, ci.High);
  // Deterministic: the same seed gives the same interval.
  const Interval90 again = bootstrapMeanTradeROI(two, 7, 1000);
  EXPECT_EQ(ci.Low, again.Low);
  EXPECT_EQ(ci.High, again.High);
  // Same mean on every symbol: the point itself.
  const Interval90 same = bootstrapMeanTradeROI({{2, 1}, {4, 2}, {6, 3}}, 1, 1000);
  EXPECT_EQ(same.Low, 2);
  EXPECT_EQ(same.High, 2);
  EXPECT_EQ(bootstrapResamples(300 * 168), 1000);
  EXPECT_EQ(bootstrapResamples(kMaxBootstrapDraws / 500), 500);
  EXPECT_EQ(bootstrapResamples(kMaxBootstrapDraws), 100);
}

TEST(ReportBootstrap, ResamplesDrawOneAfterAnother) {
  // Resample after resample from one generator, each of n draws summed in
  // order: an even and an odd number of resamples, a few symbols of unequal
  // trades, give the interval of the means drawn one after the other.
  const std::vector<SymbolSample> symbols = {{3.5, 1}, {-7.25, 3}, {12, 2}, {0.1, 5}, {-1, 1}};
  for (const int resamples : {100, 101, 7}) {
    SCOPED_TRACE(resamples);
    SplitMix64 g{42};
    std::vector<double> means;
    for (int k = 0; k < resamples; k++) {
      double roi = 0;
      int64_t trades = 0;
      for (size_t i = 0; i < symbols.size(); i++) {
        const SymbolSample& s = symbols[drawBelow(g, symbols.size())];
        roi += s.ROI;
        trades += s.Trades;
      }
      means.push_back(roi / static_cast<double>(trades));
    }
    std::sort(means.begin(), means.end());
    const size_t tail = static_cast<size_t>(resamples) / 20;
    const Interval90 ci = bootstrapMeanTradeROI(symbols, 42, resamples);
    EXPECT_EQ(ci.Low, means[tail]);
    EXPECT_EQ(ci.High, means[means.size() - 1 - tail]);
  }
}

TEST(ReportVerdict, TestedWindowOfEachInterval) {
  for (const auto& [label, minutes] : std::vector<std::pair<std::string, int64_t>>{
           {"1m", 1}, {"15m", 15}, {"2h", 120}, {"1H", 60}, {"1d", 1440}, {"1w", 10080},
           {"m", 0}, {"5", 0}, {"1x", 0}, {"-1m", 0}, {"1mm", 0}}) {
    EXPECT_EQ(intervalMinutes(label), minutes) << label;
  }
  Report r;
  Line a{"A", 0, 0, "0"};
  a.interval = "1m";
  Line b = a;
  b.symbol = "B";
  Line c = a;
  c.symbol = "C";
  c.candles = 250;  // the count of most lines wins
  Line d{"A", 0, 0, "0"};
  d.interval = "2h";
  Line e = d;
  e.interval = "odd";
  readResults(r, {a, b, c, d, e});
  const std::vector<IntervalWindow> w = intervalWindows(r);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].Interval, "1m");
  EXPECT_EQ(w[0].Candles, 300);
  EXPECT_EQ(w[0].Minutes, 300);         // 5 hours
  EXPECT_EQ(w[1].Minutes, 300 * 120);  // 25 days
  EXPECT_EQ(w[2].Interval, "odd");
  EXPECT_EQ(w[2].Minutes, 0);
}

}  // namespace
}  // namespace corvane
