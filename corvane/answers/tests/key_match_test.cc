// Tests of the key folding behind the case-insensitive member match.

#include "key_match.h"

#include <string_view>

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(KeyMatch, FoldKey) {
  struct Case {
    std::string_view key;
    bool ok;
    std::string_view folded;
  };
  const Case cases[] = {
      {"instId", true, "instid"},
      {"SETTLECCY", true, "settleccy"},
      {"", true, ""},
      {"a_B-1", true, "a_b-1"},
      // The two characters outside ASCII that fold to ASCII letters.
      {"\xE2\x84\xAA" "ey", true, "key"},          // KELVIN SIGN
      {"\xC5\xBF" "TATE", true, "state"},           // LATIN SMALL LETTER LONG S
      {"ma\xE2\x84\xAA\xC5\xBF", true, "maks"},
      // Other characters outside ASCII, also near relatives of those two.
      {"inst\xC3\x8D" "d", false, ""},              // U+00CD
      {"\xE2\x84\xAB", false, ""},                  // U+212B ANGSTROM SIGN
      {"\xC5\xBE", false, ""},                      // U+017E
      {"\xE2\x84", false, ""},                      // cut short
      {"\xFF", false, ""},
      // Longer than any field name may be.
      {"abcdefghijklmnop", true, "abcdefghijklmnop"},
      {"abcdefghijklmnopq", false, ""},
      {"\xE2\x84\xAA" "bcdefghijklmnop", true, "kbcdefghijklmnop"},
  };
  for (const Case& c : cases) {
    FoldedKey folded;
    EXPECT_EQ(foldKey(c.key, &folded), c.ok) << c.key;
    if (c.ok) {
      EXPECT_EQ(folded.view(), c.folded) << c.key;
    }
  }
}

TEST(KeyMatch, ExactKeyBeforeFoldedOne) {
  struct Entry {
    KeyName name;
    int id;
  };
  const Entry entries[] = {{{"ab", "ab"}, 1}, {{"AB", "ab"}, 2}, {{"cd", "cd"}, 3}};
  struct Case {
    std::string_view key;
    int id;  // 0 for no match
  };
  const Case cases[] = {{"ab", 1}, {"AB", 2}, {"Ab", 1}, {"CD", 3}, {"c", 0}, {"cde", 0}};
  for (const Case& c : cases) {
    const Entry* e = matchKey(c.key, entries);
    EXPECT_EQ(e == nullptr ? 0 : e->id, c.id) << c.key;
  }
}

}  // namespace
}  // namespace corvane
