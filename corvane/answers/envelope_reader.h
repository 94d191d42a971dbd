// The general reader of the exchange's answers: any body, by the decoding
// rules of envelope.h. Internal to the envelope decoding; the rest of the
// program calls the decode functions of envelope.h.
#pragma once

#include <string>
#include <string_view>

#include "envelope.h"

namespace corvane {

// Each reads body into *dst, which may already hold values from an earlier
// attempt. Returns the error text, or an empty string when the body decoded.
std::string readEnvelope(std::string_view body, InstrumentResp* dst);
std::string readEnvelope(std::string_view body, CandleResp* dst);

}  // namespace corvane
