// The judgement of a candle answer's body. See candle_answer.h.

#include "candle_answer.h"

#include <algorithm>

#include "schema.h"

namespace corvane {

namespace {

// Rows with fewer than six fields, or whose fields fail to parse, are dropped; the rest are sorted
// by open time whatever order the answer lists them in.
std::vector<Candle> candlesFromRows(const CandleRows& rows) {
  std::vector<Candle> out;
  out.reserve(rowCount(rows));
  for (size_t i = 0; i < rowCount(rows); ++i) {
    std::string_view fields[6];
    if (firstFields(rows, i, fields, 6) < 6) continue;
    ParsedCandle p = parseCandleFields(fields);
    if (p.ok) out.push_back(p.candle);
  }
  std::sort(out.begin(), out.end(),
            [](const Candle& a, const Candle& b) { return a.OpenTime < b.OpenTime; });
  return out;
}

}  // namespace

std::string judgeCandleBody(std::string_view body, CandleResp* env) {
  *env = CandleResp{};
  std::string decodeErr = decodeCandleResp(body, env);
  if (!decodeErr.empty()) return decodeErr;
  // A decode error takes precedence over the code; only an answer that decodes and carries code
  // "0" yields "".
  return env->Code == "0" ? std::string() : okxCodeError(env->Code, env->Msg);
}

CandlesResult candlesFromAnswer(const CandleResp& env) {
  CandlesResult result;
  result.candles = candlesFromRows(env.Data);
  // The minimum is checked against the usable rows left after dropping, not the rows the answer
  // held.
  if (result.candles.size() < kMinCandles) {
    result.err = "candles too few: " + std::to_string(result.candles.size());
  }
  return result;
}

CandlesResult candlesFromBody(std::string_view body) {
  CandleResp env;
  std::string err = judgeCandleBody(body, &env);
  // A failed judgement gives no candles, only the error.
  if (!err.empty()) {
    CandlesResult result;
    result.err = err;
    return result;
  }
  return candlesFromAnswer(env);
}

}  // namespace corvane
