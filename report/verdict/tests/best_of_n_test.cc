// Tests of the pick's interval adjusted for choosing the best of N and of
// the chance share: a small table worked by hand round by round, and the
// table drawn from a ranked run's result lines.

#include "best_of_n.h"

#include <gtest/gtest.h>

#include <sstream>

namespace corvane {
namespace {

// Three rows over four symbols A, B, C, D (ROI summed, trades; "·": no trade):
//   row 0 (pick)  A 3/2  B 3/1  C −2/1  D ·     mean 4 ÷ 4 = 1
//   row 1         A 2/1  B ·    C 4/2   D −3/1  mean 3 ÷ 4 = 0.75
//   row 2         A ·    B 1/1  C 1/1   D 1/2   mean 3 ÷ 4 = 0.75
// A row of whole ROIs per symbol, with its mean, exactly and as a double.
ChoiceRow row(std::vector<double> roi, std::vector<int64_t> trades) {
  ChoiceRow r;
  r.ROI = roi;
  r.Trades = trades;
  double sum = 0;
  for (size_t i = 0; i < roi.size(); ++i) {
    r.Hundredths.push_back(static_cast<int64_t>(roi[i] * 100));
    addToMean(r.Exact, r.Hundredths.back(), trades[i]);
    sum += roi[i];
  }
  r.Mean = sum / static_cast<double>(r.Exact.Count);
  return r;
}

ChoiceTable handTable() {
  ChoiceTable t;
  t.Symbols = {"A", "B", "C", "D"};
  t.Rows = {row({3, 3, -2, 0}, {2, 1, 1, 0}), row({2, 0, 4, -3}, {1, 0, 2, 1}),
            row({0, 1, 1, 1}, {0, 1, 1, 2})};
  return t;
}

TEST(BestOfN, TenRoundsWorkedByHand) {
  // splitmix64 seeded with 56, each index the high 64 bits of output × 4
  // (worked out from the generator's definition, apart from this code):
  // round  draws  each row's round mean less its own mean;            d = largest |·|, largest
  //   0    CCCB   −3/4 − 1 = −1.75;  12/6 → +1.25;  4/4 → +0.25;               d 1.75, largest 1.25
  //   1    CCAA   (−2−2+3+3)/(1+1+2+2) = 2/6 − 1 = −0.667;  12/6 → +1.25;  2/2 → +0.25;  d 1.25, largest 1.25
  //   2    AAAD   9/6 − 1 = +0.5;  3/4 → 0;  1/2 → −0.25;                      d 0.5,  largest 0.5
  //   3    BAAB   12/6 − 1 = +1;  4/2 → +1.25;  2/2 → +0.25;                   d 1.25, largest 1.25
  //   4    BADC   4/4 − 1 = 0;  3/4 → 0;  3/4 → 0;                             d 0,    largest 0
  //   5    CAAB   7/6 − 1 = +0.167;  8/4 → +1.25;  2/2 → +0.25;                d 1.25, largest 1.25
  //   6    DBAA   9/5 − 1 = +0.8;  1/3 → −0.417;  2/3 → −0.083;                d 0.8,  largest 0.8
  //   7    DDDD   row 0 sits out;  −9/3 → −3.75;  3/6 → −0.25;                 d 3.75, largest −0.25
  //   8    BDCC   −1/3 − 1 = −1.333;  5/5 → +0.25;  4/5 → +0.05;               d 1.333, largest 0.25
  //   9    CABC   2/5 − 1 = −0.6;  10/5 → +1.25;  3/3 → +0.25;                 d 1.25, largest 1.25
  // d sorted: 0, 0.5, 0.8, 1.25 ×4, 1.333, 1.75, 3.75; the 9th of 10 is 1.75:
  // the interval 1 ± 1.75. Rounds whose largest is at least the pick's mean
  // (1): 0, 1, 3, 5, 9, so the chance share is 5 of 10.
  const ChoiceFigures c = choiceAdjusted(handTable(), 56, 10);
  ASSERT_TRUE(c.Computed);
  EXPECT_EQ(c.Rows, 3);
  EXPECT_EQ(c.Symbols, 4);
  EXPECT_EQ(c.Mean, 1.0);
  EXPECT_EQ(c.Q, 1.75);
  EXPECT_EQ(c.Low, -0.75);
  EXPECT_EQ(c.High, 2.75);
  EXPECT_EQ(c.Chance, 0.5);
  EXPECT_TRUE(c.ReachesZero);  // 1.75 ≥ 1
}

TEST(BestOfN, TheNinetiethPercentileOfManyRoundsAndNoRow) {
  // 1,000 rounds: d is the 900th; with one row over one symbol every round
  // draws that symbol and d is 0, the chance share 1 when the mean is 0 and
  // 0 when it is above.
  ChoiceTable one;
  one.Symbols = {"A"};
  one.Rows = {row({6}, {3})};
  ChoiceFigures c = choiceAdjusted(one);
  EXPECT_EQ(c.Rounds, 1000);
  EXPECT_EQ(c.Q, 0.0);
  EXPECT_EQ(c.Low, 2.0);
  EXPECT_EQ(c.Chance, 0.0);
  EXPECT_FALSE(c.ReachesZero);
  // A mean of exactly 0 net: +1.5 on 3 trades less 0.5 a trade (0.05 % per
  // side). q = 0 is at least it: the interval reaches 0, and every round's
  // largest (0) is at least the pick's mean.
  one.Rows = {row({1.5}, {3})};
  one.CostUnits = costUnits(feeCosts(0.05));
  c = choiceAdjusted(one);
  EXPECT_TRUE(c.ReachesZero);
  EXPECT_EQ(c.Chance, 1.0);
  EXPECT_FALSE(choiceAdjusted(ChoiceTable{}).Computed);
}

std::string resultLine(const std::string& symbol, double threshold, int trades,
                       const std::string& roi) {
  return "{\"run_at\":\"2026-01-02T03:04:05Z\",\"host\":\"h1\",\"provider\":\"okx_public\","
         "\"inst_id\":\"" + symbol + "\",\"interval\":\"1h\",\"strategy\":\"strategy1_baseline\","
         "\"threshold\":" + std::to_string(threshold) + ",\"candles\":300,\"metrics\":{\"trades\":" +
         std::to_string(trades) + ",\"wins\":0,\"losses\":" + std::to_string(trades) +
         ",\"win_rate\":0,\"realized_roi_pct\":" + roi + ",\"max_drawdown_pct\":0}}\n";
}

TEST(BestOfN, TableOfARankedRunInByteOrderOfTheSymbols) {
  // Two rows that can be judged (6 symbols, 7 trades each) and one with too
  // few trades; symbol "zz" trades only in the row too few to judge, and
  // "b" twice in row 0.1 (files that mix runs: the lines are summed).
  std::string text;
  const char* symbols[] = {"b", "B", "a", "c", "C", "d"};
  for (const char* s : symbols) text += resultLine(s, 0.1, 7, "1");
  text += resultLine("b", 0.1, 3, "2.5");
  for (const char* s : symbols) text += resultLine(s, 0.2, 7, "-1");
  text += resultLine("zz", 0.3, 2, "50");
  Report r;
  std::istringstream in(text);
  ASSERT_EQ(addResultsStream(r, "results.jsonl", in), "");
  const Verdict v = rankCombinations(r);
  const ChoiceTable t = choiceTableOf(v, r);
  EXPECT_EQ(t.Symbols, (std::vector<std::string>{"B", "C", "a", "b", "c", "d"}));
  ASSERT_EQ(t.Rows.size(), 2u);
  // Row 0.1: 6 × 1 + 2.5 over 45 trades; "b" holds 3.5 over 10.
  EXPECT_EQ(t.Rows[0].Mean, 8.5 / 45);
  EXPECT_EQ(t.Rows[0].ROI, (std::vector<double>{1, 1, 1, 3.5, 1, 1}));
  EXPECT_EQ(t.Rows[0].Trades, (std::vector<int64_t>{7, 7, 7, 10, 7, 7}));
  EXPECT_EQ(t.Rows[1].Mean, -6.0 / 42);
}

}  // namespace
}  // namespace corvane
