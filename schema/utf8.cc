// Well-formed UTF-8. See utf8.h.

#include "utf8.h"

#include <cstdint>
#include <cstring>

namespace corvane {

namespace {

bool isContinuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// The byte at s[i + k], or 0 (never a continuation byte) past the end.
unsigned char byteAt(std::string_view s, std::size_t i, std::size_t k) {
  // Returning 0 past the end makes a sequence cut short fail its continuation check. This is why
  // the decoder needs no separate length test: "\xE2\x82" at the end reads a third byte of 0 and
  // is refused.
  return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
}

}  // namespace

// The lead byte alone picks the length. Bytes 0x80 to 0xC1 and 0xF5 to 0xFF match no branch and
// fall through to 0. On 0, *rune is left unwritten.
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t* rune) {
  const unsigned char c = byteAt(s, i, 0);
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    const unsigned char c1 = byteAt(s, i, 1);
    if (!isContinuation(c1)) return 0;
    *rune = char32_t(c & 0x1F) << 6 | char32_t(c1 & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    // Example: "\xE0\x9F\xBF" would spell U+07FF in three bytes. 0x9F is below lo 0xA0, so it
    // returns 0.
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;  // no overlongs below U+0800
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
    const unsigned char c1 = byteAt(s, i, 1);
    const unsigned char c2 = byteAt(s, i, 2);
    // Since lo is at least 0x80 and hi at most 0xBF, the range test on c1 also makes it a
    // continuation byte.
    if (c1 < lo || c1 > hi || !isContinuation(c2)) return 0;
    *rune = char32_t(c & 0x0F) << 12 | char32_t(c1 & 0x3F) << 6 | char32_t(c2 & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;  // no overlongs below U+10000
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    const unsigned char c1 = byteAt(s, i, 1);
    const unsigned char c2 = byteAt(s, i, 2);
    const unsigned char c3 = byteAt(s, i, 3);
    if (c1 < lo || c1 > hi || !isContinuation(c2) || !isContinuation(c3)) return 0;
    *rune = char32_t(c & 0x07) << 18 | char32_t(c1 & 0x3F) << 12 | char32_t(c2 & 0x3F) << 6 |
            char32_t(c3 & 0x3F);
    return 4;
  }
  return 0;
}

std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  char32_t rune;
  return decodeUtf8(s, i, &rune);
}

std::size_t findInvalidUtf8(std::string_view s, std::size_t from) {
  const std::size_t n = s.size();
  std::size_t i = from;
  while (i < n) {
    // The word test runs only when eight bytes remain, so a shorter tail is always checked byte by
    // byte. memcpy reads the eight bytes without any alignment requirement.
    if (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // No byte of the word has its high bit set, so all eight are ASCII.
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8SequenceLength(s, i);
    // Example: for "01234567\xE2\x82\xAC" "89\x80" the first word is skipped and the euro sign
    // advances 3 to offset 11. Then '8' and '9' pass one at a time, and the stray 0x80 returns 13.
    if (len == 0) return i;
    i += len;
  }
  return n;
}

}  // namespace corvane
