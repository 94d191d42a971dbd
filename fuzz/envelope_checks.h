// The properties that both envelope targets check, and the reference decoder
// they compare against.
//
// The reference reads the body (invalid UTF-8 and unpaired surrogate
// escapes replaced by the reference repairs) into a nlohmann::json document and applies it to a record by the
// decoding rules: a string is stored, a null keeps a text and empties a list,
// any other type is an error that keeps the field, an element of the wrong
// type is a zero element. A document tree loses the order of members and
// all but one of equal keys, so the comparison is made only when every key
// is ASCII and unique under case folding; the other properties hold for
// every input.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "envelope.h"
#include "reference.h"

namespace corvane::fuzz {

using Json = nlohmann::json;

// ---------------------------------------------------------------------------
// What the body is, seen by a parser that reads one value and ignores the
// rest.

// A SAX consumer that accepts every event, and notes whether every object
// key is ASCII and unique under ASCII case folding, and whether the parse
// stopped at a number too large for a double (and where that number ends).
struct ShapeScanner {
  std::vector<std::set<std::string>> keysOfOpenObjects;
  bool plainKeys = true;
  bool overflow = false;
  size_t errorPosition = 0;
  std::string errorToken;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(size_t) {
    keysOfOpenObjects.emplace_back();
    return true;
  }
  bool end_object() {
    keysOfOpenObjects.pop_back();
    return true;
  }
  bool start_array(size_t) { return true; }
  bool end_array() { return true; }
  bool key(Json::string_t& k) {
    std::string folded;
    for (char c : k) {
      if (static_cast<unsigned char>(c) >= 0x80) plainKeys = false;
      folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    }
    if (!keysOfOpenObjects.back().insert(folded).second) plainKeys = false;
    return true;
  }
  bool parse_error(size_t position, const std::string& token,
                   const nlohmann::detail::exception& ex) {
    overflow = ex.id == 406;
    errorPosition = position;
    errorToken = token;
    return false;
  }
};

struct BodyShape {
  bool known = false;       // false: the checks below cannot judge this body
  bool wellFormed = false;  // a JSON value stands at the start of the body
  bool plainKeys = false;   // every key ASCII and unique under case folding
  Json document;            // that value, when well formed
};

// Replaces every number that is too large for a double by "0 " (the decoder
// treats all numbers alike) and reads the body again, at most 64 times.
inline BodyShape shapeOf(std::string_view body) {
  BodyShape shape;
  std::string text = replaceLoneSurrogateEscapes(replaceInvalidUtf8(body));
  for (int attempt = 0; attempt < 64; ++attempt) {
    ShapeScanner scanner;
    const bool ok = Json::sax_parse(text.begin(), text.end(), &scanner,
                                    Json::input_format_t::json, /*strict=*/false);
    if (!ok && scanner.overflow) {
      const size_t end = scanner.errorPosition;
      const size_t len = scanner.errorToken.size();
      if (end < len || end > text.size() || text.compare(end - len, len, scanner.errorToken) != 0) {
        return shape;  // cannot locate the number: unknown
      }
      // The space keeps what follows a separate token: "1e999e5" is no number.
      text.replace(end - len, len, "0 ");
      continue;
    }
    shape.known = true;
    shape.wellFormed = ok;
    shape.plainKeys = scanner.plainKeys;
    if (ok) {
      nlohmann::detail::json_sax_dom_parser<Json> dom(shape.document, false);
      const bool again = Json::sax_parse(text.begin(), text.end(), &dom,
                                         Json::input_format_t::json, false);
      FUZZ_CHECK(again, "the document parser disagrees with the scanner");
    }
    return shape;
  }
  return shape;
}

// ---------------------------------------------------------------------------
// The reference decoder.

inline std::string foldAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

inline void applyText(const Json& v, std::string* dst, bool* error) {
  if (v.is_string()) {
    *dst = v.get<std::string>();
  } else if (!v.is_null()) {
    *error = true;
  }
}

inline void applyElement(const Json& v, Instrument* inst, bool* error) {
  if (v.is_null()) return;
  if (!v.is_object()) {
    *error = true;
    return;
  }
  for (const auto& [key, value] : v.items()) {
    const std::string k = foldAscii(key);
    if (k == "instid") applyText(value, &inst->InstID, error);
    if (k == "state") applyText(value, &inst->State, error);
    if (k == "settleccy") applyText(value, &inst->SettleCcy, error);
    if (k == "cttype") applyText(value, &inst->CtType, error);
  }
}

inline void applyElement(const Json& v, std::vector<std::string>* row, bool* error) {
  if (v.is_null()) return;
  if (!v.is_array()) {
    *error = true;
    return;
  }
  for (const Json& cell : v) {
    row->emplace_back();
    applyText(cell, &row->back(), error);
  }
}

inline void appendElement(const Json& v, std::vector<Instrument>* list, bool* error) {
  applyElement(v, &list->emplace_back(), error);
}

inline void appendElement(const Json& v, CandleRows* rows, bool* error) {
  std::vector<std::string> row;
  applyElement(v, &row, error);
  for (const std::string& field : row) addField(rows, field);
  endRow(rows);
}

inline void clearList(std::vector<Instrument>* list) { list->clear(); }
inline void clearList(CandleRows* rows) { clearRows(rows); }

// Applies the document to *dst as the decoding rules say; returns whether
// the decode must report an error.
template <typename Resp>
bool referenceDecode(const Json& doc, Resp* dst) {
  if (doc.is_null()) return false;
  if (!doc.is_object()) return true;
  bool error = false;
  for (const auto& [key, value] : doc.items()) {
    const std::string k = foldAscii(key);
    if (k == "code") applyText(value, &dst->Code, &error);
    if (k == "msg") applyText(value, &dst->Msg, &error);
    if (k != "data") continue;
    if (value.is_null()) {
      clearList(&dst->Data);
    } else if (value.is_array()) {
      clearList(&dst->Data);
      for (const Json& element : value) appendElement(element, &dst->Data, &error);
    } else {
      error = true;
    }
  }
  return error;
}

// ---------------------------------------------------------------------------
// Comparison.

inline bool sameInstrument(const Instrument& a, const Instrument& b) {
  return a.InstID == b.InstID && a.State == b.State && a.SettleCcy == b.SettleCcy &&
         a.CtType == b.CtType;
}

inline bool sameElements(const std::vector<Instrument>& a, const std::vector<Instrument>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!sameInstrument(a[i], b[i])) return false;
  }
  return true;
}

inline bool sameElements(const CandleRows& a, const CandleRows& b) { return a == b; }

inline bool noElements(const std::vector<Instrument>& list) { return list.empty(); }
inline bool noElements(const CandleRows& rows) { return rowCount(rows) == 0; }

template <typename Resp>
bool sameRecord(const Resp& a, const Resp& b) {
  return a.Code == b.Code && a.Msg == b.Msg && sameElements(a.Data, b.Data);
}

// ---------------------------------------------------------------------------
// The properties.

template <typename Resp>
using DecodeFunction = std::string (*)(std::string_view, Resp*);

inline size_t firstNonSpace(std::string_view s) {
  const size_t at = s.find_first_not_of(" \t\n\r");
  return at == std::string_view::npos ? s.size() : at;
}

// Decodes body into a fresh and into a pre-filled record and checks:
// - the same body always gives the same error and the same record;
// - the error does not depend on what the record held;
// - each field of the pre-filled record keeps its value or takes the one
//   the body gave the fresh record;
// - a body that is not well-formed JSON fails and stores nothing;
// - bytes after a value that ends in a closing bracket or quote change
//   nothing;
// - where the reference can judge, error and records match it.
// Returns the fresh record for further checks by the caller.
template <typename Resp>
Resp checkEnvelope(std::string_view body, DecodeFunction<Resp> decode, const Resp& prefill) {
  Resp fresh;
  const std::string err = decode(body, &fresh);

  Resp again;
  FUZZ_CHECK(decode(body, &again) == err, "error differs between two decodes");
  FUZZ_CHECK(sameRecord(again, fresh), "record differs between two decodes");

  Resp filled = prefill;
  FUZZ_CHECK(decode(body, &filled) == err, "error depends on the record's old contents");
  FUZZ_CHECK(filled.Code == prefill.Code || filled.Code == fresh.Code, "code from nowhere");
  FUZZ_CHECK(filled.Msg == prefill.Msg || filled.Msg == fresh.Msg, "msg from nowhere");
  FUZZ_CHECK(sameElements(filled.Data, prefill.Data) || sameElements(filled.Data, fresh.Data),
             "data from nowhere");
  if (!fresh.Code.empty()) FUZZ_CHECK(filled.Code == fresh.Code, "code not stored");
  if (!fresh.Msg.empty()) FUZZ_CHECK(filled.Msg == fresh.Msg, "msg not stored");
  if (!noElements(fresh.Data)) FUZZ_CHECK(sameElements(filled.Data, fresh.Data), "data not stored");

  const BodyShape shape = shapeOf(body);
  if (shape.known && !shape.wellFormed) {
    FUZZ_CHECK(!err.empty(), "a body that is not JSON decoded without error");
    FUZZ_CHECK(sameRecord(fresh, Resp{}), "a body that is not JSON stored into a fresh record");
    FUZZ_CHECK(sameRecord(filled, prefill), "a body that is not JSON stored into a used record");
  }
  if (shape.known && shape.wellFormed) {
    const size_t start = firstNonSpace(body);
    const char open = body[start];
    if (open == '{' || open == '[' || open == '"') {
      std::string longer(body);
      longer.append(body);
      Resp extended;
      FUZZ_CHECK(decode(longer, &extended) == err, "bytes after the value changed the error");
      FUZZ_CHECK(sameRecord(extended, fresh), "bytes after the value changed the record");
    }
  }
  if (shape.known && shape.wellFormed && shape.plainKeys) {
    Resp expectedFresh;
    const bool expectError = referenceDecode(shape.document, &expectedFresh);
    FUZZ_CHECK(err.empty() != expectError, "error or success differs from the reference");
    FUZZ_CHECK(sameRecord(fresh, expectedFresh), "fresh record differs from the reference");
    Resp expectedFilled = prefill;
    referenceDecode(shape.document, &expectedFilled);
    FUZZ_CHECK(sameRecord(filled, expectedFilled), "used record differs from the reference");
  }
  return fresh;
}

// ---------------------------------------------------------------------------
// Candle rows.

// Checks parseCandle on one row against the reference parsers: ok exactly
// when every field parses, then the values; otherwise the all-zero candle.
inline ParsedCandle checkParseCandle(const std::vector<std::string>& row) {
  const ParsedCandle got = parseCandle(row);
  const ParsedCandle second = parseCandle(row);
  FUZZ_CHECK(got.ok == second.ok, "parseCandle is not deterministic");

  Candle want;
  bool wantOk = row.size() >= 6 && referenceParseInt64(row[0], &want.OpenTime);
  double* const fields[] = {&want.Open, &want.High, &want.Low, &want.Close, &want.Volume};
  for (size_t i = 0; wantOk && i < 5; ++i) wantOk = referenceParseFloat(row[i + 1], fields[i]);
  FUZZ_CHECK(got.ok == wantOk, "parseCandle accepts or refuses unlike the reference");

  // The twin on views, as the decoded rows hand them over, agrees bit for bit.
  const std::vector<std::string_view> views(row.begin(), row.end());
  const ParsedCandle viaViews = parseCandleFields(views);
  FUZZ_CHECK(viaViews.ok == got.ok && viaViews.candle.OpenTime == got.candle.OpenTime &&
                 sameBits(viaViews.candle.Open, got.candle.Open) &&
                 sameBits(viaViews.candle.High, got.candle.High) &&
                 sameBits(viaViews.candle.Low, got.candle.Low) &&
                 sameBits(viaViews.candle.Close, got.candle.Close) &&
                 sameBits(viaViews.candle.Volume, got.candle.Volume),
             "parseCandleFields differs from parseCandle");

  const Candle& c = got.candle;
  if (got.ok) {
    FUZZ_CHECK(c.OpenTime == want.OpenTime, "open time differs from the reference");
    FUZZ_CHECK(sameValue(c.Open, want.Open), "open differs from the reference");
    FUZZ_CHECK(sameValue(c.High, want.High), "high differs from the reference");
    FUZZ_CHECK(sameValue(c.Low, want.Low), "low differs from the reference");
    FUZZ_CHECK(sameValue(c.Close, want.Close), "close differs from the reference");
    FUZZ_CHECK(sameValue(c.Volume, want.Volume), "volume differs from the reference");
  } else {
    FUZZ_CHECK(c.OpenTime == 0, "failed row has a time");
    for (double v : {c.Open, c.High, c.Low, c.Close, c.Volume}) {
      FUZZ_CHECK(sameBits(v, 0.0), "failed row is not all zero");
    }
  }
  return got;
}

}  // namespace corvane::fuzz
