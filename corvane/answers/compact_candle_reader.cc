// The fast path for compact candle answers: see compact_candle_reader.h.
//
// It must agree with the general reader on every body it accepts, so it
// accepts only what it can read without any of the general reader's rules
// coming into play: repeated members are fine (the later one wins in both),
// trailing bytes after the object are fine (both ignore them), anything else
// unusual makes it give up.

#include "compact_candle_reader.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {
namespace {

// The exchange's rows take about 90 bytes of JSON; the guess only sizes the
// first allocation of the row list.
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

  bool row(CandleRows* out) {
    if (!eat('[')) return false;
    if (!eat(']')) {
      do {
        std::string_view text;
        if (!string(&text)) return false;
        addField(out, text);
      } while (eat(','));
      if (!eat(']')) return false;
    }
    endRow(out);
    return true;
  }

  bool rows(CandleRows* out) {
    if (!eat('[')) return false;
    if (eat(']')) return true;
    // A field takes fewer bytes than its JSON text (short ones at least), so
    // the rest of the body is room enough; pages never written cost nothing.
    out->fields.reserve(s.size() - i);
    out->rowEnds.reserve((s.size() - i) / kMinRowBytes);
    do {
      if (!row(out)) return false;
    } while (eat(','));
    return eat(']');
  }
};

}  // namespace

bool readCompactCandleAnswer(std::string_view body, CandleResp* dst) {
  PlainScanner in{body};
  // Read aside and applied only once the whole object has been read.
  std::string_view code, msg;
  bool codeSet = false, msgSet = false, dataSet = false;
  CandleRows data;
  if (!in.eat('{')) return false;
  if (in.eat('}')) return true;
  do {
    std::string_view key;
    if (!in.string(&key) || !in.eat(':')) return false;
    if (key == "code") {
      if (!in.string(&code)) return false;
      codeSet = true;
    } else if (key == "msg") {
      if (!in.string(&msg)) return false;
      msgSet = true;
    } else if (key == "data") {
      clearRows(&data);
      if (!in.rows(&data)) return false;
      dataSet = true;
    } else {
      return false;
    }
  } while (in.eat(','));
  if (!in.eat('}')) return false;
  if (codeSet) dst->Code.assign(code);
  if (msgSet) dst->Msg.assign(msg);
  if (dataSet) dst->Data = std::move(data);
  return true;
}

}  // namespace corvane
