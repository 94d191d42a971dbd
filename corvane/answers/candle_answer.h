// The judgement of a candle answer's body: the envelope decoded, its code
// required to be "0", its usable rows turned into a series in ascending
// opening time, at least kMinCandles of them. One implementation for every
// reader of candle answers: the download, a replay, a resumed run and the
// report's charts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "envelope.h"
#include "market.h"

namespace corvane {

struct CandlesResult {
  std::vector<Candle> candles;  // ascending OpenTime
  std::string err;
  // The body of the answer the series was read from (empty when the download
  // failed), as the transport delivered it: inflated, exactly as decoded.
  std::string body;
};

// Decodes a candle answer's body into *env (emptied first) and returns ""
// when the answer is a success (code "0"), else its error: the reader's
// text or "okx code=%s msg=%s".
std::string judgeCandleBody(std::string_view body, CandleResp* env);

// The series of a successful answer: the usable rows as candles in
// ascending OpenTime, with "candles too few: %d" below the minimum (the
// short series comes back along with the error). The result's body is left
// empty.
CandlesResult candlesFromAnswer(const CandleResp& env);

// The series that an answer's body gives when it is judged as a candle
// attempt's answer would be; the error of the judgement when it fails. The
// result's body is left empty.
CandlesResult candlesFromBody(std::string_view body);

}  // namespace corvane
