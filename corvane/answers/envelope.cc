// Decoding of the exchange's answers: the entry points of envelope.h, which
// pick the reader for a body, and the error of an answer's code.

#include "envelope.h"

#include <string>
#include <string_view>

#include "compact_candle_reader.h"
#include "envelope_reader.h"

namespace corvane {

std::string decodeInstrumentResp(std::string_view body, InstrumentResp* dst) {
  return readEnvelope(body, dst);
}

std::string decodeCandleResp(std::string_view body, CandleResp* dst) {
  if (readCompactCandleAnswer(body, dst)) return "";  // decoded, no error
  return readEnvelope(body, dst);
}

std::string decodeCandleRespGeneral(std::string_view body, CandleResp* dst) {
  return readEnvelope(body, dst);
}

std::string okxCodeError(const std::string& code, const std::string& msg) {
  return "okx code=" + code + " msg=" + msg;
}

}  // namespace corvane
