// The fast path for the candle answers the exchange actually sends.
//
// The exchange writes its candle answers compactly: one object with only the
// members "code", "msg" and "data", no white space, and plain printable ASCII
// strings without escapes. readCompactCandleAnswer reads exactly that form
// straight into the record, without the general reader's repairs and SAX
// events. Internal to the envelope decoding; the rest of the program calls
// decodeCandleResp (envelope.h), which falls back to the general reader.
#pragma once

#include <string_view>

#include "envelope.h"

namespace corvane {

// Reads body into *dst when it is in the compact form and returns true; the
// record is then what the general reader would have made of it, and the
// decoding has no error. Returns false and leaves *dst untouched for any
// other body (white space, escapes, bytes outside printable ASCII, other
// members, null, a value of another type, a syntax error).
bool readCompactCandleAnswer(std::string_view body, CandleResp* dst);

}  // namespace corvane
