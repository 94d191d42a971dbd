// Decoding of the exchange's JSON answers into InstrumentResp and CandleResp,
// and the parsing of one candle row into a Candle.
//
// A body is read with nlohmann/json's SAX parser straight into the record; no
// document tree is built. The parser only reads well-formed UTF-8, so bytes
// that are not are first replaced by U+FFFD: a stray byte in a message must
// not fail the whole answer. Everything the body sets is collected aside and
// applied to the destination only once the value has been read to its end, so
// that a body that is not well-formed JSON stores nothing.

#include "envelope.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {
namespace {

using Json = nlohmann::json;

// ---------------------------------------------------------------------------
// UTF-8 repair.

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

// Returns the length of the well-formed UTF-8 sequence that starts at p, with
// n bytes available, or 0 when the byte at p starts none (a stray
// continuation byte, an overlong form, a surrogate, a code point beyond
// U+10FFFF or a sequence cut short).
size_t utf8SequenceLength(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return n >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c < 0xF0) {
    if (c == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (c == 0xED) hi = 0x9F;  // surrogates U+D800..U+DFFF
    if (n < 3 || p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80) return 0;
    return 3;
  }
  if (c < 0xF5) {
    if (c == 0xF0) lo = 0x90;  // overlong below U+10000
    if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    if (n < 4 || p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80 ||
        (p[3] & 0xC0) != 0x80) {
      return 0;
    }
    return 4;
  }
  return 0;
}

// Returns the offset of the first byte at or after `from` that does not start
// a well-formed UTF-8 sequence, or text.size() when there is none.
size_t findInvalidUtf8(std::string_view text, size_t from) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = from;
  while (i < n) {
    if (n - i >= 8) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t len = utf8SequenceLength(p + i, n - i);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

// Returns body with every byte that is not part of a well-formed UTF-8
// sequence replaced by U+FFFD. The body is copied into *storage only when
// something has to be replaced; *copied tells which of the two is returned.
std::string_view repairUtf8(std::string_view body, std::string* storage,
                            bool* copied) {
  size_t bad = findInvalidUtf8(body, 0);
  *copied = bad < body.size();
  if (!*copied) return body;
  storage->clear();
  storage->reserve(body.size() + 64);
  size_t done = 0;
  while (bad < body.size()) {
    storage->append(body.data() + done, bad - done);
    storage->append(kReplacementChar);
    done = bad + 1;
    bad = findInvalidUtf8(body, done);
  }
  storage->append(body.data() + done, body.size() - done);
  return *storage;
}

// ---------------------------------------------------------------------------
// Unpaired surrogate escapes.
//
// JSON allows "\ud800" without its partner, but the parser refuses it. Each
// such escape inside a string is rewritten to "\ufffd" (the same six bytes,
// so offsets stay), as invalid UTF-8 becomes U+FFFD.

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at text[i], or -1.
int unicodeEscapeAt(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool isHighSurrogate(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Rewrites the unpaired surrogate escapes of *text in place; returns whether
// there were any.
bool repairLoneSurrogates(std::string* text) {
  bool changed = false;
  bool inString = false;
  std::string& t = *text;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (!inString) {
      if (c == '"') inString = true;
      continue;
    }
    if (c == '"') {
      inString = false;
    } else if (c == '\\') {
      int u = unicodeEscapeAt(t, i);
      if (isHighSurrogate(u) && isLowSurrogate(unicodeEscapeAt(t, i + 6))) {
        i += 11;  // a proper pair
        continue;
      }
      if (isHighSurrogate(u) || isLowSurrogate(u)) {
        t.replace(i, 6, "\\ufffd");
        changed = true;
      }
      i += (u >= 0) ? 5 : 1;
    }
  }
  return changed;
}

// ---------------------------------------------------------------------------
// Numbers too large for a double.
//
// The parser refuses a number whose value overflows a double, although the
// records hold no number: one in an unknown member is skipped, one anywhere
// else is a type error. After such a refusal every number outside strings is
// overwritten with "0" padded with spaces to the same length, which keeps the
// structure and the offsets of the text, and the text is read again.

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isNumberChar(char c) {
  return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' ||
         c == 'E';
}

// Reports whether s is exactly one JSON number.
bool isJsonNumber(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i < n && s[i] == '0') {
    ++i;
  } else if (i < n && isDigit(s[i])) {
    while (i < n && isDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i == n || !isDigit(s[i])) return false;
    while (i < n && isDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == n || !isDigit(s[i])) return false;
    while (i < n && isDigit(s[i])) ++i;
  }
  return i == n;
}

void blankNumbers(std::string* text) {
  std::string& s = *text;
  const size_t n = s.size();
  bool inString = false;
  size_t i = 0;
  while (i < n) {
    const char c = s[i];
    if (inString) {
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '"') inString = false;
      ++i;
    } else if (c == '"') {
      inString = true;
      ++i;
    } else if (c == '-' || isDigit(c)) {
      size_t end = i;
      while (end < n && isNumberChar(s[end])) ++end;
      if (isJsonNumber(std::string_view(s).substr(i, end - i))) {
        s[i] = '0';
        std::memset(&s[i + 1], ' ', end - i - 1);
      }
      i = end;
    } else {
      ++i;
    }
  }
}

// ---------------------------------------------------------------------------
// Keys.

enum class Field { kNone, kCode, kMsg, kData, kInstID, kState, kSettleCcy, kCtType };

struct FieldKey {
  std::string_view exact;   // the key as the exchange writes it
  std::string_view folded;  // the same, folded by foldKey
  Field field;
  const char* label;        // the field's name in error texts
};

constexpr FieldKey kEnvelopeKeys[] = {
    {"code", "code", Field::kCode, "code"},
    {"msg", "msg", Field::kMsg, "msg"},
    {"data", "data", Field::kData, "data"},
};

constexpr FieldKey kInstrumentKeys[] = {
    {"instId", "instid", Field::kInstID, "data[].instId"},
    {"state", "state", Field::kState, "data[].state"},
    {"settleCcy", "settleccy", Field::kSettleCcy, "data[].settleCcy"},
    {"ctType", "cttype", Field::kCtType, "data[].ctType"},
};

constexpr size_t kMaxFoldedKey = 16;  // longer than any field name

// Folds key for the case-insensitive match into out: ASCII letters to lower
// case, U+212A KELVIN SIGN to 'k' and U+017F LATIN SMALL LETTER LONG S to 's',
// the two characters outside ASCII that fold to an ASCII letter. Returns
// false when the key cannot match a field name: it holds another character
// outside ASCII, or it is too long.
bool foldKey(std::string_view key, char* out, size_t* len) {
  size_t n = 0;
  for (size_t i = 0; i < key.size(); ++i) {
    if (n == kMaxFoldedKey) return false;
    char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      if (key.substr(i, 3) == "\xE2\x84\xAA") {
        c = 'k';
        i += 2;
      } else if (key.substr(i, 2) == "\xC5\xBF") {
        c = 's';
        i += 1;
      } else {
        return false;
      }
    }
    out[n++] = c;
  }
  *len = n;
  return true;
}

// Finds the field that key names: an exact match first, otherwise a key that
// is equal under case folding. Returns nullptr for a key of no field.
template <size_t N>
const FieldKey* matchKey(std::string_view key, const FieldKey (&keys)[N]) {
  for (const FieldKey& k : keys) {
    if (key == k.exact) return &k;
  }
  char folded[kMaxFoldedKey];
  size_t len = 0;
  if (!foldKey(key, folded, &len)) return nullptr;
  for (const FieldKey& k : keys) {
    if (std::string_view(folded, len) == k.folded) return &k;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Error texts.

enum class JsonType { kNull, kBool, kNumber, kString, kObject, kArray };

const char* jsonTypeName(JsonType t) {
  switch (t) {
    case JsonType::kNull: return "null";
    case JsonType::kBool: return "bool";
    case JsonType::kNumber: return "number";
    case JsonType::kString: return "string";
    case JsonType::kObject: return "object";
    case JsonType::kArray: return "array";
  }
  return "value";
}

// Condenses the parser's message to its core: "[json.exception.parse_error.101]
// parse error at line 1, column 2: syntax error while parsing value - invalid
// literal; last read: '<'" becomes "invalid literal". The part that quotes
// the input is dropped: it can be long and end inside a character.
std::string condenseParseError(std::string_view what, std::string_view lastToken) {
  size_t dash = what.find(" - ");
  if (dash != std::string_view::npos) what.remove_prefix(dash + 3);
  std::string text(what);
  constexpr std::string_view kLastRead = "; last read: '";
  size_t at = text.find(kLastRead);
  if (at != std::string::npos) {
    size_t end = at + kLastRead.size() + lastToken.size();
    if (text.compare(at + kLastRead.size(), lastToken.size(), lastToken) == 0 &&
        end < text.size() && text[end] == '\'') {
      text.erase(at, end + 1 - at);
    } else {
      text.erase(at);
    }
  }
  return text;
}

// ---------------------------------------------------------------------------
// The reader: the SAX handler that decodes one envelope.

template <typename Resp>
struct EnvelopeReader {
  using Element = typename decltype(Resp::Data)::value_type;
  // Candle answers hold rows of strings; instrument answers hold objects.
  static constexpr bool kRows = std::is_same_v<Resp, CandleResp>;
  static constexpr JsonType kElementType = kRows ? JsonType::kArray : JsonType::kObject;
  static constexpr const char* kElementTypeName = kRows ? "list" : "object";

  // Where the reader stands: before the top-level value, inside the envelope
  // object, inside its "data" array, inside one element of that array, or
  // past the top-level value.
  enum class At { kTop, kEnvelope, kData, kElement, kDone };

  EnvelopeReader(size_t inputSize, const char* recordName)
      : inputSize(inputSize), recordName(recordName) {}

  size_t inputSize;
  const char* recordName;

  At at = At::kTop;
  size_t skipDepth = 0;         // > 0 while inside a value that is skipped
  const FieldKey* member = nullptr;  // field of the member being read, or null
  size_t lastRowSize = 0;       // capacity hint for the next candle row

  // What the body sets, applied to the destination by applyTo().
  bool codeSet = false;
  bool msgSet = false;
  bool dataSet = false;
  std::string code;
  std::string msg;
  std::vector<Element> data;

  std::string typeError;    // the first value of a wrong type
  std::string syntaxError;  // why the body is not well-formed JSON
  bool numberOverflow = false;

  void applyTo(Resp* dst) {
    if (codeSet) dst->Code = std::move(code);
    if (msgSet) dst->Msg = std::move(msg);
    if (dataSet) dst->Data = std::move(data);
  }

  // --- the SAX interface

  bool null() { return scalar(JsonType::kNull, nullptr); }
  bool boolean(bool) { return scalar(JsonType::kBool, nullptr); }
  bool number_integer(Json::number_integer_t) { return scalar(JsonType::kNumber, nullptr); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(JsonType::kNumber, nullptr); }
  bool number_float(Json::number_float_t, const Json::string_t&) {
    return scalar(JsonType::kNumber, nullptr);
  }
  bool string(Json::string_t& s) { return scalar(JsonType::kString, &s); }
  bool binary(Json::binary_t&) { return true; }  // never seen in JSON text
  bool start_object(size_t) { return open(JsonType::kObject); }
  bool start_array(size_t) { return open(JsonType::kArray); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& k) {
    if (skipDepth > 0) return true;
    if (at == At::kEnvelope) {
      member = matchKey(k, kEnvelopeKeys);
    } else if constexpr (!kRows) {
      if (at == At::kElement) member = matchKey(k, kInstrumentKeys);
    }
    return true;
  }

  bool parse_error(size_t position, const std::string& lastToken,
                   const nlohmann::detail::exception& ex) {
    if (ex.id == 406) {
      numberOverflow = true;
      syntaxError = "invalid JSON at offset " + std::to_string(position) +
                    ": number out of range";
    } else if (position > inputSize) {
      syntaxError = "unexpected end of JSON input";
    } else {
      syntaxError = "invalid JSON at offset " + std::to_string(position) + ": " +
                    condenseParseError(ex.what(), lastToken);
    }
    return false;
  }

  // --- events

  bool scalar(JsonType type, std::string* s) {
    if (skipDepth > 0) return true;
    switch (at) {
      case At::kTop:
        if (type != JsonType::kNull) noteTopTypeError(type);
        at = At::kDone;
        break;
      case At::kEnvelope:
        storeEnvelopeScalar(type, s);
        break;
      case At::kData:
        // An element that is not an object (a list for candles): a null one
        // stays a zero element, any other is a type error.
        data.emplace_back();
        if (type != JsonType::kNull) noteTypeError(type, "data[]", kElementTypeName);
        break;
      case At::kElement:
        storeElementScalar(type, s);
        break;
      case At::kDone:
        break;
    }
    return true;
  }

  bool open(JsonType type) {
    if (skipDepth > 0) {
      ++skipDepth;
      return true;
    }
    switch (at) {
      case At::kTop:
        if (type == JsonType::kObject) {
          at = At::kEnvelope;
        } else {
          noteTopTypeError(type);
          at = At::kDone;
          skipDepth = 1;
        }
        break;
      case At::kEnvelope:
        if (member != nullptr && member->field == Field::kData && type == JsonType::kArray) {
          data.clear();
          dataSet = true;
          at = At::kData;
        } else {
          if (member != nullptr) {
            noteTypeError(type, member->label, member->field == Field::kData ? "list" : "string");
          }
          skipDepth = 1;
        }
        break;
      case At::kData:
        data.emplace_back();
        if (type == kElementType) {
          if constexpr (kRows) data.back().reserve(lastRowSize);
          at = At::kElement;
        } else {
          noteTypeError(type, "data[]", kElementTypeName);
          skipDepth = 1;
        }
        break;
      case At::kElement:
        if constexpr (kRows) {
          data.back().emplace_back();
          noteTypeError(type, "data[][]", "string");
        } else if (member != nullptr) {
          noteTypeError(type, member->label, "string");
        }
        skipDepth = 1;
        break;
      case At::kDone:
        skipDepth = 1;
        break;
    }
    return true;
  }

  bool close() {
    if (skipDepth > 0) {
      --skipDepth;
      return true;
    }
    switch (at) {
      case At::kEnvelope:
        at = At::kDone;
        break;
      case At::kData:
        at = At::kEnvelope;
        break;
      case At::kElement:
        if constexpr (kRows) lastRowSize = data.back().size();
        at = At::kData;
        break;
      case At::kTop:
      case At::kDone:
        break;
    }
    return true;
  }

  void storeEnvelopeScalar(JsonType type, std::string* s) {
    if (member == nullptr) return;
    switch (member->field) {
      case Field::kCode:
        storeText(type, s, &code, member->label);
        if (type == JsonType::kString) codeSet = true;
        break;
      case Field::kMsg:
        storeText(type, s, &msg, member->label);
        if (type == JsonType::kString) msgSet = true;
        break;
      case Field::kData:
        if (type == JsonType::kNull) {
          data.clear();
          dataSet = true;
        } else {
          noteTypeError(type, member->label, "list");
        }
        break;
      default:
        break;
    }
  }

  void storeElementScalar(JsonType type, std::string* s) {
    if constexpr (kRows) {
      std::vector<std::string>& row = data.back();
      if (type == JsonType::kString) {
        row.push_back(std::move(*s));
      } else {
        row.emplace_back();
        if (type != JsonType::kNull) noteTypeError(type, "data[][]", "string");
      }
    } else {
      if (member == nullptr) return;
      Instrument& inst = data.back();
      switch (member->field) {
        case Field::kInstID: storeText(type, s, &inst.InstID, member->label); break;
        case Field::kState: storeText(type, s, &inst.State, member->label); break;
        case Field::kSettleCcy: storeText(type, s, &inst.SettleCcy, member->label); break;
        case Field::kCtType: storeText(type, s, &inst.CtType, member->label); break;
        default: break;
      }
    }
  }

  // A string is stored, a null leaves the text as it is, anything else is a
  // type error.
  void storeText(JsonType type, std::string* s, std::string* dst, const char* label) {
    if (type == JsonType::kString) {
      *dst = std::move(*s);
    } else if (type != JsonType::kNull) {
      noteTypeError(type, label, "string");
    }
  }

  void noteTypeError(JsonType type, const char* label, const char* want) {
    if (!typeError.empty()) return;
    typeError = std::string("json: cannot decode ") + jsonTypeName(type) +
                " into field " + label + " of type " + want;
  }

  void noteTopTypeError(JsonType type) {
    if (!typeError.empty()) return;
    typeError = std::string("json: cannot decode ") + jsonTypeName(type) + " into " +
                recordName;
  }
};

template <typename Resp>
bool readEnvelope(std::string_view text, EnvelopeReader<Resp>* reader) {
  const char* first = text.data();
  return Json::sax_parse(first, first + text.size(), reader, Json::input_format_t::json,
                         /*strict=*/false);
}

template <typename Resp>
std::string decodeEnvelope(std::string_view body, Resp* dst, const char* recordName) {
  try {
    std::string repaired;
    bool copied = false;
    std::string_view text = repairUtf8(body, &repaired, &copied);
    if (text.find("\\u") != std::string_view::npos) {
      std::string escaped(text);
      if (repairLoneSurrogates(&escaped)) {
        repaired = std::move(escaped);
        copied = true;
        text = repaired;
      }
    }
    EnvelopeReader<Resp> reader(text.size(), recordName);
    bool ok = readEnvelope(text, &reader);
    if (!ok && reader.numberOverflow) {
      if (!copied) repaired.assign(body);
      blankNumbers(&repaired);
      reader = EnvelopeReader<Resp>(repaired.size(), recordName);
      ok = readEnvelope<Resp>(repaired, &reader);
    }
    if (!ok) return reader.syntaxError;
    reader.applyTo(dst);
    return reader.typeError;
  } catch (const std::exception& e) {
    return std::string("json: ") + e.what();
  } catch (...) {
    return "json: decoding failed";
  }
}

// ---------------------------------------------------------------------------
// Numbers of a candle row.

size_t skipDigits(std::string_view s, size_t* i) {
  size_t start = *i;
  while (*i < s.size() && isDigit(s[*i])) ++*i;
  return *i - start;
}

// Base-10 signed 64-bit integer: an optional sign, then one or more digits.
bool parseInt64(std::string_view s, int64_t* out) {
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  const uint64_t limit =
      negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t magnitude = 0;
  for (; i < s.size(); ++i) {
    if (!isDigit(s[i])) return false;
    const uint64_t digit = static_cast<uint64_t>(s[i] - '0');
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  *out = static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
  return true;
}

bool equalsIgnoreCase(std::string_view s, std::string_view lowerWord) {
  if (s.size() != lowerWord.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerWord[i]) return false;
  }
  return true;
}

// "NaN" without a sign, "Inf" and "Infinity" with an optional one, in any
// letter case.
bool parseSpecialFloat(std::string_view s, double* out) {
  if (equalsIgnoreCase(s, "nan")) {
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (equalsIgnoreCase(s, "inf") || equalsIgnoreCase(s, "infinity")) {
    const double inf = std::numeric_limits<double>::infinity();
    *out = negative ? -inf : inf;
    return true;
  }
  return false;
}

// Reports whether the decimal number with the given mantissa digits (a '.'
// may stand among them) and decimal exponent is at least 1 in magnitude.
// Used only to tell overflow from underflow when the conversion reports a
// value out of range, which happens only far from 1.
bool magnitudeAtLeastOne(std::string_view mantissa, std::string_view exponent) {
  int64_t digits = 0;      // digits seen so far
  int64_t intDigits = -1;  // digits before the point, once it is seen
  int64_t lead = -1;       // index of the leading non-zero digit
  for (char c : mantissa) {
    if (c == '.') {
      intDigits = digits;
      continue;
    }
    if (lead < 0 && c != '0') lead = digits;
    ++digits;
  }
  if (intDigits < 0) intDigits = digits;
  if (lead < 0) return false;
  const int64_t power = intDigits - 1 - lead;  // power of ten of the lead digit
  constexpr int64_t kCap = int64_t{1} << 40;
  int64_t exp = 0;
  bool negativeExp = false;
  size_t i = 0;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negativeExp = exponent[0] == '-';
    i = 1;
  }
  for (; i < exponent.size(); ++i) {
    if (exp < kCap) exp = exp * 10 + (exponent[i] - '0');
  }
  return power + (negativeExp ? -exp : exp) >= 0;
}

// Decimal number: optional sign, digits with an optional fraction (at least
// one digit in all), optional exponent; converted to the nearest double.
// Fails when the magnitude is too large for a double; a value too small
// becomes zero of its sign.
bool parseDecimalFloat(std::string_view s, double* out) {
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  const size_t mantissaStart = i;
  size_t digits = skipDigits(s, &i);
  if (i < s.size() && s[i] == '.') {
    ++i;
    digits += skipDigits(s, &i);
  }
  if (digits == 0) return false;
  const size_t mantissaEnd = i;
  size_t exponentStart = i;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    exponentStart = i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (skipDigits(s, &i) == 0) return false;
  }
  if (i != s.size()) return false;

  // from_chars takes a '-' but no '+'.
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  const char* last = s.data() + s.size();
  double value = 0;
  const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    const std::string_view mantissa = s.substr(mantissaStart, mantissaEnd - mantissaStart);
    const std::string_view exponent =
        exponentStart < s.size() ? s.substr(exponentStart) : std::string_view();
    if (magnitudeAtLeastOne(mantissa, exponent)) return false;
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != last) {
    return false;
  }
  *out = value;
  return true;
}

bool parseFloat64(std::string_view s, double* out) {
  return parseDecimalFloat(s, out) || parseSpecialFloat(s, out);
}


// ---------------------------------------------------------------------------
// The fast path for candle answers.
//
// The exchange writes its candle answers compactly, with only the three
// members and plain ASCII strings. Such a body is read here directly; any
// other body (white space, escapes, other bytes, other members, null, a wrong
// type, a syntax error) goes to the general reader, which gives the same
// result for every body this path accepts.

// The exchange's rows hold nine strings of about ten bytes; the guesses only
// size the first allocations.
constexpr size_t kCandleRowStrings = 9;
constexpr size_t kMinRowBytes = 64;

struct PlainScanner {
  std::string_view s;
  size_t i = 0;

  bool eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }

  // A string of printable ASCII without escapes; *text views its bytes.
  bool string(std::string_view* text) {
    if (!eat('"')) return false;
    size_t start = i;
    for (; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        *text = s.substr(start, i - start);
        ++i;
        return true;
      }
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
    }
    return false;
  }

  bool string(std::string* out) {
    std::string_view text;
    if (!string(&text)) return false;
    out->assign(text);
    return true;
  }

  bool row(std::vector<std::string>* out) {
    if (!eat('[')) return false;
    if (eat(']')) return true;
    out->reserve(kCandleRowStrings);
    do {
      std::string_view text;
      if (!string(&text)) return false;
      out->emplace_back(text);
    } while (eat(','));
    return eat(']');
  }

  bool rows(std::vector<std::vector<std::string>>* out) {
    if (!eat('[')) return false;
    if (eat(']')) return true;
    out->reserve((s.size() - i) / kMinRowBytes);
    do {
      out->emplace_back();
      if (!row(&out->back())) return false;
    } while (eat(','));
    return eat(']');
  }
};

bool decodePlainCandleResp(std::string_view body, CandleResp* dst) {
  PlainScanner in{body};
  CandleResp got = *dst;
  if (!in.eat('{')) return false;
  if (in.eat('}')) return true;
  do {
    std::string key;
    if (!in.string(&key) || !in.eat(':')) return false;
    if (key == "code") {
      if (!in.string(&got.Code)) return false;
    } else if (key == "msg") {
      if (!in.string(&got.Msg)) return false;
    } else if (key == "data") {
      got.Data.clear();
      if (!in.rows(&got.Data)) return false;
    } else {
      return false;
    }
  } while (in.eat(','));
  if (!in.eat('}')) return false;
  *dst = std::move(got);
  return true;
}

}  // namespace

std::string decodeInstrumentResp(std::string_view body, InstrumentResp* dst) {
  return decodeEnvelope(body, dst, "instrument response");
}

std::string decodeCandleResp(std::string_view body, CandleResp* dst) {
  if (decodePlainCandleResp(body, dst)) return "";
  return decodeCandleRespGeneral(body, dst);
}

std::string decodeCandleRespGeneral(std::string_view body, CandleResp* dst) {
  return decodeEnvelope(body, dst, "candle response");
}

ParsedCandle parseCandle(const std::vector<std::string>& a) {
  ParsedCandle result;
  if (a.size() < 6) return result;
  Candle c;
  if (!parseInt64(a[0], &c.OpenTime)) return result;
  double* const fields[] = {&c.Open, &c.High, &c.Low, &c.Close, &c.Volume};
  for (size_t i = 0; i < 5; ++i) {
    if (!parseFloat64(a[i + 1], fields[i])) return result;
  }
  result.candle = c;
  result.ok = true;
  return result;
}

}  // namespace corvane
