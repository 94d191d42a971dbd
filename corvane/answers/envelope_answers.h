// The two answers that the general reader (envelope_reader.cc) decodes,
// described for it: the envelope's members, and how each answer's "data"
// list is built from the elements of its JSON array. Internal to the
// envelope decoding.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "candle_rows.h"
#include "envelope.h"
#include "key_match.h"
#include "market.h"

namespace corvane {
namespace envelope_internal {

enum class JsonType { kNull, kBool, kNumber, kString, kObject, kArray };

// The envelope around both answers.
enum class EnvelopeField { kCode, kMsg, kData };

struct EnvelopeMember {
  KeyName name;
  EnvelopeField field;
  const char* label;  // the member's name in error texts
};

inline constexpr EnvelopeMember kEnvelopeMembers[] = {
    {{"code", "code"}, EnvelopeField::kCode, "code"},
    {{"msg", "msg"}, EnvelopeField::kMsg, "msg"},
    {{"data", "data"}, EnvelopeField::kData, "data"},
};

// Where a value inside an element of "data" goes: a text and its name in
// error texts, or nowhere when the value is skipped.
struct TextSlot {
  std::string* text = nullptr;
  const char* label = nullptr;
};

struct InstrumentMember {
  KeyName name;
  std::string Instrument::*field;
  const char* label;
};

inline constexpr InstrumentMember kInstrumentMembers[] = {
    {{"instId", "instid"}, &Instrument::InstID, "data[].instId"},
    {{"state", "state"}, &Instrument::State, "data[].state"},
    {{"settleCcy", "settleccy"}, &Instrument::SettleCcy, "data[].settleCcy"},
    {{"ctType", "cttype"}, &Instrument::CtType, "data[].ctType"},
};

// Each answer names its record and its list, and builds the list:
//   addZeroElement   an element of another type (or null): a zero element
//   openElement      an element of the answer's type begins ...
//   slotForKey       ... a member's key picks where its value goes,
//   slotForValue     ... a value finds its place (scratch: a text to use),
//   valueRead        ... the value has been stored in its slot,
//   closeElement     ... and the element ends.

// The instrument answer: each element of "data" is an object whose members
// are matched by key to the text fields of an Instrument.
struct InstrumentAnswer {
  using Record = InstrumentResp;
  using List = std::vector<Instrument>;
  static constexpr const char* kRecordName = "instrument response";
  static constexpr JsonType kElementType = JsonType::kObject;
  static constexpr const char* kElementTypeName = "object";
  static constexpr size_t kMaxElements = kMaxInstruments;

  static size_t count(const List& list) { return list.size(); }
  static void clear(List* list) { list->clear(); }
  static void addZeroElement(List* list) { list->emplace_back(); }
  static void openElement(List* list) { list->emplace_back(); }
  static void closeElement(List*) {}

  static TextSlot slotForKey(List* list, std::string_view key) {
    const InstrumentMember* m = matchKey(key, kInstrumentMembers);
    if (m == nullptr) return {};
    return {&(list->back().*m->field), m->label};
  }

  static TextSlot slotForValue(List*, TextSlot keyed, std::string*) { return keyed; }
  static void valueRead(List*, TextSlot) {}  // stored in place
};

// The candle answer: each element of "data" is a row of strings, read by
// position into the compact row list. Every value of a row takes the next
// place: a string its text, any other value an empty one.
struct CandleAnswer {
  using Record = CandleResp;
  using List = CandleRows;
  static constexpr const char* kRecordName = "candle response";
  static constexpr JsonType kElementType = JsonType::kArray;
  static constexpr const char* kElementTypeName = "list";
  static constexpr size_t kMaxElements = std::numeric_limits<size_t>::max();

  static size_t count(const List& list) { return rowCount(list); }
  static void clear(List* list) { clearRows(list); }
  static void addZeroElement(List* list) { endRow(list); }
  static void openElement(List*) {}  // a row's fields go to the end of the list
  static void closeElement(List* list) { endRow(list); }

  static TextSlot slotForKey(List*, std::string_view) { return {}; }  // rows hold no keys

  static TextSlot slotForValue(List*, TextSlot, std::string* scratch) {
    scratch->clear();
    return {scratch, "data[][]"};
  }

  static void valueRead(List* list, TextSlot slot) { addField(list, *slot.text); }
};

}  // namespace envelope_internal
}  // namespace corvane
