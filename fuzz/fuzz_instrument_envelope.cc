// Fuzz target: decodeInstrumentResp on arbitrary bytes, into a fresh and into
// a pre-filled record (see checkEnvelope for the properties).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "envelope.h"
#include "envelope_checks.h"

namespace {

// A record left over from an earlier attempt.
corvane::InstrumentResp leftOver() {
  corvane::InstrumentResp r;
  r.Code = "50011";
  r.Msg = "rate limited";
  r.Data = {{"OLD-USDT-SWAP", "live", "USDT", "linear"}};
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  corvane::fuzz::checkEnvelope<corvane::InstrumentResp>(body, corvane::decodeInstrumentResp,
                                                        leftOver());
  return 0;
}
