// Repair of text that is not well-formed UTF-8: see utf8_repair.h.
//
// The scan skips runs of ASCII eight bytes at a time; the exchange's answers
// are almost all ASCII, so a body without anything to repair costs little
// more than one pass over its bytes.

#include "utf8_repair.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace corvane {
namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

// Returns the length of the well-formed UTF-8 sequence that starts at p, with
// n bytes available, or 0 when the byte at p starts none.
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

}  // namespace

std::string_view repairUtf8(std::string_view text, std::string* storage, bool* copied) {
  size_t bad = findInvalidUtf8(text, 0);
  *copied = bad < text.size();
  if (!*copied) return text;
  storage->clear();
  storage->reserve(text.size() + 64);
  size_t done = 0;
  while (bad < text.size()) {
    storage->append(text.data() + done, bad - done);
    storage->append(kReplacementChar);
    done = bad + 1;
    bad = findInvalidUtf8(text, done);
  }
  storage->append(text.data() + done, text.size() - done);
  return *storage;
}

}  // namespace corvane
