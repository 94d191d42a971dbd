// Tests of the judgement of a candle answer's body, as a replay and the
// report's charts read an archived answer.

#include "candle_answer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane {
namespace {

// n rows one minute apart from t0, newest first as the exchange sends them;
// row i opens at t0 + i minutes and closes at 100 + i.
std::string rowsNewestFirst(int n, long long t0) {
  std::string out;
  for (int i = n - 1; i >= 0; i--) {
    if (!out.empty()) out += ',';
    out += "[\"" + std::to_string(t0 + i * 60000LL) + "\",\"1\",\"2\",\"0.5\",\"" +
           std::to_string(100 + i) + "\",\"3\"]";
  }
  return out;
}

std::string okBody(const std::string& rows) {
  return R"({"code":"0","msg":"","data":[)" + rows + "]}";
}

TEST(CandleAnswer, BodiesAreJudgedIntoASeriesOrAnError) {
  struct Case {
    std::string body;
    std::string err;
    size_t candles;
  };
  const std::string eighty = rowsNewestFirst(80, 1700000000000);
  const Case cases[] = {
      // Sorted ascending; a five-field row and a row with a bad price are
      // dropped; a row of more fields keeps its first six.
      {okBody(eighty + R"(,["1","1","1","1","1"],["2","1","x","1","1","1"])"), "", 80},
      {okBody(R"(["1","1","1","1","1","1","extra"],)" + rowsNewestFirst(79, 1700000000000)), "",
       80},
      {okBody(rowsNewestFirst(79, 1700000000000)), "candles too few: 79", 79},
      {okBody(""), "candles too few: 0", 0},
      // Any code but "0" is the exchange's refusal, whatever its data.
      {R"({"code":"50013","msg":"Systems are busy","data":[)" + eighty + "]}",
       "okx code=50013 msg=Systems are busy", 0},
      {R"({"msg":"m"})", "okx code= msg=m", 0},
  };
  for (const Case& c : cases) {
    const CandlesResult got = candlesFromBody(c.body);
    EXPECT_EQ(got.err, c.err) << c.body;
    EXPECT_EQ(got.body, "") << c.body;
    ASSERT_EQ(got.candles.size(), c.candles) << c.body;
    for (size_t i = 1; i < got.candles.size(); i++) {
      EXPECT_LT(got.candles[i - 1].OpenTime, got.candles[i].OpenTime) << c.body;
    }
  }
  // A body the reader refuses gives the reader's error as it is.
  for (const std::string body : {R"({"code":0,"data":[]})", R"({"code":"0",)"}) {
    CandleResp env;
    const std::string readerErr = decodeCandleResp(body, &env);
    ASSERT_NE(readerErr, "") << body;
    const CandlesResult got = candlesFromBody(body);
    EXPECT_EQ(got.err, readerErr) << body;
    EXPECT_TRUE(got.candles.empty()) << body;
  }

  const CandlesResult series = candlesFromBody(okBody(eighty));
  ASSERT_EQ(series.candles.size(), 80u);
  EXPECT_EQ(series.candles.front().OpenTime, 1700000000000);
  EXPECT_EQ(series.candles.front().Close, 100);
  EXPECT_EQ(series.candles.back().OpenTime, 1700000000000 + 79 * 60000LL);
  EXPECT_EQ(series.candles.back().Close, 179);
  EXPECT_EQ(series.candles.back().Low, 0.5);
}

// A retry decodes into the previous attempt's record: nothing of that
// attempt may survive into the next one's judgement.
TEST(CandleAnswer, JudgementStartsFromAnEmptyRecord) {
  CandleResp env;
  env.Code = "51000";
  env.Msg = "old";
  env.Data = candleRowsOf({{"1", "2", "3", "4", "5", "6"}});
  EXPECT_EQ(judgeCandleBody(R"({"data":[]})", &env), "okx code= msg=");
  EXPECT_EQ(env.Msg, "");
  EXPECT_EQ(judgeCandleBody(R"({"code":"0"})", &env), "");
  EXPECT_EQ(rowCount(env.Data), 0u);
}

}  // namespace
}  // namespace corvane
