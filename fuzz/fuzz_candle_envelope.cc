// Fuzz target: decodeCandleResp on arbitrary bytes, into a fresh and into a
// pre-filled record (see checkEnvelope), then parseCandle on every decoded
// row of at least six strings, checked against the reference parsers; and
// the fast path for compact answers against the general reader.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "envelope.h"
#include "envelope_checks.h"

namespace {

// A record left over from an earlier attempt.
corvane::CandleResp leftOver() {
  corvane::CandleResp r;
  r.Code = "50011";
  r.Msg = "rate limited";
  r.Data = corvane::candleRowsOf({{"1700000000000", "1", "2", "0.5", "1.5", "10"}});
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const corvane::CandleResp fresh = corvane::fuzz::checkEnvelope<corvane::CandleResp>(
      body, corvane::decodeCandleResp, leftOver());
  for (size_t i = 0; i < corvane::rowCount(fresh.Data); ++i) {
    const std::vector<std::string> row = corvane::rowStrings(fresh.Data, i);
    if (row.size() >= 6) corvane::fuzz::checkParseCandle(row);
  }

  // The fast path for compact answers must agree with the general reader.
  for (bool prefilled : {false, true}) {
    corvane::CandleResp viaDecode = prefilled ? leftOver() : corvane::CandleResp{};
    corvane::CandleResp viaGeneral = viaDecode;
    const std::string err = corvane::decodeCandleResp(body, &viaDecode);
    FUZZ_CHECK(err == corvane::decodeCandleRespGeneral(body, &viaGeneral),
               "the fast path's error differs from the general reader's");
    FUZZ_CHECK(viaDecode.Code == viaGeneral.Code && viaDecode.Msg == viaGeneral.Msg &&
                   viaDecode.Data == viaGeneral.Data,
               "the fast path's record differs from the general reader's");
  }
  return 0;
}
