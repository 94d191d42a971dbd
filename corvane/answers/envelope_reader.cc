// The general reader of the exchange's answers: see envelope_reader.h.
//
// A body is read with nlohmann/json's SAX parser straight into the record; no
// document tree is built. Before parsing, bytes that are not well-formed
// UTF-8 and unpaired surrogate escapes are repaired, so that a stray byte in
// a message does not fail the whole answer. Everything the body sets is
// collected aside and applied to the destination only once the value has
// been read to its end, so that a body that is not well-formed JSON stores
// nothing.
//
// The error texts built here ("json: cannot decode number into field code of
// type string", "json: cannot decode array into candle response", "unexpected
// end of JSON input", "invalid JSON at offset …") are the program's
// compatibility contract: they reach the results file and standard error
// word for word, and scripts match them. Keep their exact form; do not
// "simplify" them.

#include "envelope_reader.h"

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "answer_caps.h"
#include "envelope_answers.h"
#include "json_text_repair.h"
#include "key_match.h"
#include "utf8_repair.h"

namespace corvane {
namespace {

using Json = nlohmann::json;
using namespace envelope_internal;

// ---------------------------------------------------------------------------
// Error texts.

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
// The reader: the SAX handler that decodes one envelope, by the description
// of its answer.

template <typename Answer>
struct EnvelopeReader {
  using Record = typename Answer::Record;
  using List = typename Answer::List;

  // Where the reader stands: before the top-level value, inside the envelope
  // object, inside its "data" array, inside one element of that array, or
  // past the top-level value.
  enum class At { kTop, kEnvelope, kData, kElement, kDone };

  explicit EnvelopeReader(size_t inputSize) : inputSize(inputSize) {}

  size_t inputSize;

  At at = At::kTop;
  size_t skipDepth = 0;                    // > 0 while inside a value that is skipped
  const EnvelopeMember* member = nullptr;  // envelope member being read, or null
  TextSlot elementSlot;                    // where the element member being read goes
  std::string scratch;                     // a value on its way into the list

  // What the body sets, applied to the destination by applyTo().
  bool codeSet = false;
  bool msgSet = false;
  bool dataSet = false;
  std::string code;
  std::string msg;
  List data;

  std::string typeError;    // the first value of a wrong type
  std::string syntaxError;  // why the body is not well-formed JSON
  bool numberOverflow = false;
  bool tooManyElements = false;  // the list passed Answer::kMaxElements

  void applyTo(Record* dst) {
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
      member = matchKey(k, kEnvelopeMembers);
    } else if (at == At::kElement) {
      elementSlot = Answer::slotForKey(&data, k);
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
        // An element of another type: a null one stays a zero element, any
        // other is a type error.
        if (!roomForElement()) return false;
        Answer::addZeroElement(&data);
        if (type != JsonType::kNull) noteTypeError(type, "data[]", Answer::kElementTypeName);
        break;
      case At::kElement: {
        const TextSlot slot = Answer::slotForValue(&data, elementSlot, &scratch);
        if (slot.text != nullptr) {
          storeText(type, s, slot);
          Answer::valueRead(&data, slot);
        }
        break;
      }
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
        openEnvelopeMember(type);
        break;
      case At::kData:
        if (!roomForElement()) return false;
        openElement(type);
        break;
      case At::kElement: {
        // No element holds a nested value.
        const TextSlot slot = Answer::slotForValue(&data, elementSlot, &scratch);
        if (slot.text != nullptr) {
          noteTypeError(type, slot.label, "string");
          Answer::valueRead(&data, slot);
        }
        skipDepth = 1;
        break;
      }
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
        Answer::closeElement(&data);
        at = At::kData;
        break;
      case At::kTop:
      case At::kDone:
        break;
    }
    return true;
  }

  // An object or array as the value of an envelope member: only "data" takes
  // one, an array; any other is skipped.
  void openEnvelopeMember(JsonType type) {
    if (member != nullptr && member->field == EnvelopeField::kData &&
        type == JsonType::kArray) {
      Answer::clear(&data);
      dataSet = true;
      at = At::kData;
      return;
    }
    if (member != nullptr) {
      noteTypeError(type, member->label,
                    member->field == EnvelopeField::kData ? "list" : "string");
    }
    skipDepth = 1;
  }

  // Whether "data" may take one more element; past the bound the reading
  // stops.
  bool roomForElement() {
    if (Answer::count(data) < Answer::kMaxElements) return true;
    tooManyElements = true;
    return false;
  }

  // An object or array inside "data": a new element, read when it has the
  // answer's element type and left zero otherwise.
  void openElement(JsonType type) {
    if (type != Answer::kElementType) {
      Answer::addZeroElement(&data);
      noteTypeError(type, "data[]", Answer::kElementTypeName);
      skipDepth = 1;
      return;
    }
    Answer::openElement(&data);
    elementSlot = {};
    at = At::kElement;
  }

  void storeEnvelopeScalar(JsonType type, std::string* s) {
    if (member == nullptr) return;
    switch (member->field) {
      case EnvelopeField::kCode:
        storeText(type, s, {&code, member->label});
        if (type == JsonType::kString) codeSet = true;
        break;
      case EnvelopeField::kMsg:
        storeText(type, s, {&msg, member->label});
        if (type == JsonType::kString) msgSet = true;
        break;
      case EnvelopeField::kData:
        if (type == JsonType::kNull) {
          Answer::clear(&data);
          dataSet = true;
        } else {
          noteTypeError(type, member->label, "list");
        }
        break;
    }
  }

  // A string is stored, a null leaves the text as it is, anything else is a
  // type error.
  void storeText(JsonType type, std::string* s, TextSlot slot) {
    if (type == JsonType::kString) {
      *slot.text = std::move(*s);
    } else if (type != JsonType::kNull) {
      noteTypeError(type, slot.label, "string");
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
                Answer::kRecordName;
  }
};

// ---------------------------------------------------------------------------
// Reading one body.

// Returns the body ready for the parser, with invalid UTF-8 and unpaired
// surrogate escapes repaired. The text is copied into *storage only when
// something had to be repaired; *copied tells which of the two is returned.
std::string_view repairForParser(std::string_view body, std::string* storage, bool* copied) {
  std::string_view text = repairUtf8(body, storage, copied);
  if (text.find("\\u") == std::string_view::npos) return text;
  std::string escaped(text);
  if (!repairLoneSurrogates(&escaped)) return text;
  *storage = std::move(escaped);
  *copied = true;
  return *storage;
}

// Parses text into *reader; returns whether it is well-formed JSON.
template <typename Answer>
bool parseInto(std::string_view text, EnvelopeReader<Answer>* reader) {
  const char* first = text.data();
  return Json::sax_parse(first, first + text.size(), reader, Json::input_format_t::json,
                         /*strict=*/false);
}

template <typename Answer>
std::string readAnswer(std::string_view body, typename Answer::Record* dst) {
  try {
    std::string storage;
    bool copied = false;
    const std::string_view text = repairForParser(body, &storage, &copied);
    EnvelopeReader<Answer> reader(text.size());
    bool wellFormed = parseInto(text, &reader);
    if (!wellFormed && reader.numberOverflow) {
      // The parser refuses a number too large for a double; no number is
      // stored, so read the text again with every number blanked.
      if (!copied) storage.assign(body);
      blankNumbers(&storage);
      reader = EnvelopeReader<Answer>(storage.size());
      wellFormed = parseInto(storage, &reader);
    }
    if (reader.tooManyElements) return kBodyTooLarge;  // past kMaxInstruments: as over its cap
    if (!wellFormed) return reader.syntaxError;
    reader.applyTo(dst);
    return reader.typeError;
  } catch (const std::exception& e) {
    return std::string("json: ") + e.what();
  } catch (...) {
    return "json: decoding failed";
  }
}

}  // namespace

std::string readEnvelope(std::string_view body, InstrumentResp* dst) {
  return readAnswer<InstrumentAnswer>(body, dst);
}

std::string readEnvelope(std::string_view body, CandleResp* dst) {
  return readAnswer<CandleAnswer>(body, dst);
}

}  // namespace corvane
