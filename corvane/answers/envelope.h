// Decoding of the exchange's JSON answers into their envelope records.
//
// The rules: the body holds one JSON value and anything after it is ignored;
// members are matched to fields by exact key first, else by a key that
// differs only in letter case; unknown members are ignored; members are
// applied in document order; a missing member keeps the field's value, a null
// leaves a text unchanged and empties a list; a value of the wrong type fails
// the decode after the members that fit have been stored. A body that is not
// well-formed JSON stores nothing.
//
// The work is shared out: envelope_reader.h reads any body by these rules,
// compact_candle_reader.h reads the exchange's usual candle answers faster,
// key_match.h matches keys, utf8_repair.h and json_text_repair.h prepare the
// text for the parser, candle_rows.h holds the decoded candle rows compactly.
// Turning a decoded candle row into numbers is not decoding; it lives in
// candle_fields.h, included here for the callers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "candle_fields.h"
#include "candle_rows.h"
#include "market.h"

namespace corvane {

// An instrument list of more elements than this is refused while it is
// decoded, with the transport's "response body too large": each element
// takes a record of its own (128 bytes even for "{}"), and the exchange
// lists a few hundred.
constexpr size_t kMaxInstruments = 100000;

struct InstrumentResp {
  std::string Code;               // "code"
  std::string Msg;                // "msg"
  std::vector<Instrument> Data;   // "data"
};

struct CandleResp {
  std::string Code;                            // "code"
  std::string Msg;                             // "msg"
  CandleRows Data;                             // "data": rows of strings
};

// Each decodes body into *dst, which may already hold values from an earlier
// attempt. Returns the reader's error text, or an empty string on success.
std::string decodeInstrumentResp(std::string_view body, InstrumentResp* dst);
std::string decodeCandleResp(std::string_view body, CandleResp* dst);

// The general reader alone. decodeCandleResp reads the compact answers the
// exchange sends on a fast path of its own and hands every other body to
// this; both give the same result wherever the fast path applies.
std::string decodeCandleRespGeneral(std::string_view body, CandleResp* dst);

// The error of a decoded answer whose code is not "0": "okx code=%s msg=%s".
std::string okxCodeError(const std::string& code, const std::string& msg);

}  // namespace corvane
