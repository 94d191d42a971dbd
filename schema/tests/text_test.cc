// Tests of the UTF-8 and hexadecimal helpers: every boundary of well-formed
// UTF-8 (RFC 3629), the decoded code points, and the search for the first
// invalid byte across the eight-byte ASCII skip.

#include <gtest/gtest.h>

#include <string>

#include "hex.h"
#include "utf8.h"

namespace corvane {
namespace {

TEST(Utf8, SequenceBoundaries) {
  struct Case {
    std::string text;
    size_t len;
    char32_t rune;  // when len > 0
  } cases[] = {
      {"A", 1, U'A'},
      {std::string("\0", 1), 1, 0},
      {"\x7F", 1, 0x7F},
      {"\xC2\x80", 2, 0x80},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xC3\xA9", 2, 0xE9},
      {"\xC0\xBC", 0, 0},  // overlong <
      {"\xC1\xBF", 0, 0},  // overlong
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xE0\x9F\xBF", 0, 0},  // overlong below U+0800
      {"\xE2\x82\xAC", 3, 0x20AC},
      {"\xED\x9F\xBF", 3, 0xD7FF},
      {"\xED\xA0\x80", 0, 0},  // surrogate
      {"\xEF\xBF\xBD", 3, 0xFFFD},
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong below U+10000
      {"\xF0\x9F\x9A\x80", 4, 0x1F680},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xFF", 0, 0},
      {"\x80", 0, 0},         // stray continuation byte
      {"\xE2\x82", 0, 0},     // cut short by the end
      {"\xE2\x82x", 0, 0},    // cut short by an ASCII byte
      {"\xF0\x9F\x9A", 0, 0},
  };
  for (const Case& c : cases) {
    char32_t rune = 0xDEAD;
    EXPECT_EQ(decodeUtf8(c.text, 0, &rune), c.len) << testing::PrintToString(c.text);
    EXPECT_EQ(utf8SequenceLength(c.text, 0), c.len) << testing::PrintToString(c.text);
    if (c.len > 0) {
      EXPECT_EQ(rune, c.rune) << testing::PrintToString(c.text);
    }
  }
  // An offset into a longer text: the sequence may not run past the end.
  EXPECT_EQ(utf8SequenceLength("ab\xE2\x82\xAC", 2), 3u);
  EXPECT_EQ(utf8SequenceLength(std::string_view("ab\xE2\x82\xAC", 4), 2), 0u);
}

TEST(Utf8, FindInvalid) {
  struct Case {
    std::string text;
    size_t from;
    size_t want;
  } cases[] = {
      {"", 0, 0},
      {"plain ascii", 0, 11},
      {"0123456789abcdef\xFF", 0, 16},   // after two skipped words
      {"01234567\xE2\x82\xAC" "89\x80", 0, 13},
      {"caf\xC3\xA9 \xF0\x9F\x9A\x80", 0, 10},
      {"\xFF\xFE", 0, 0},
      {"\xFF\xFE", 1, 1},
      {"\xFF" "abc", 1, 4},
      {"0123456\xE2\x82", 0, 7},  // cut short at the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(findInvalidUtf8(c.text, c.from), c.want) << testing::PrintToString(c.text);
  }
}

TEST(Hex, DigitsAndValues) {
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(hexDigitValue(kLowerHexDigits[v]), v);
    EXPECT_EQ(hexDigitValue(kUpperHexDigits[v]), v);
  }
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(hexDigitValue(c), -1) << c;
}

}  // namespace
}  // namespace corvane
