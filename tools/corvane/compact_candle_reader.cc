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
#include <vector>

namespace corvane {
namespace {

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

}  // namespace

bool readCompactCandleAnswer(std::string_view body, CandleResp* dst) {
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

}  // namespace corvane
