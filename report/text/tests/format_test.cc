// Tests of the page's text helpers: HTML escaping, number formats, colour
// scales.

#include "format.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Covers entities, double escaping, kept whitespace and broken UTF-8. The NUL case is built with
// an explicit length of 5 so the embedded zero byte stays in the string.
TEST(ReportEscape, HostileAndBrokenText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<script>alert(1)</script>-USDT-SWAP", "&lt;script&gt;alert(1)&lt;/script&gt;-USDT-SWAP"},
      {"a & \"b\" 'c'", "a &amp; &quot;b&quot; &#39;c&#39;"},
      {"&amp;", "&amp;amp;"},
      {"tab\tline\nfeed", "tab\tline\nfeed"},
      {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx"},
      {"\x1b[31m", "\xEF\xBF\xBD[31m"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x9A\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x9A\x80"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong \xC0\xBC", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},  // a disguised <
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"c1 \xC2\x85", "c1 \xEF\xBF\xBD"},
  };
  // Printing the input on failure shows which case broke.
  for (const Case& c : cases) EXPECT_EQ(escapeHTML(c.in), c.want) << c.in;
}

TEST(ReportEscape, ShortenKeepsWholeCharacters) {
  EXPECT_EQ(shortenText("strategy1_baseline", 40), "strategy1_baseline");
  EXPECT_EQ(shortenText("abcdef", 3), "abc…");
  // The euro sign's three bytes would straddle the 3-byte limit, so all three are dropped.
  EXPECT_EQ(shortenText("ab\xE2\x82\xAC", 3), "ab…");  // does not split the euro sign
}

TEST(ReportNumbers, Formats) {
  EXPECT_EQ(formatCount(0), "0");
  EXPECT_EQ(formatCount(999), "999");
  EXPECT_EQ(formatCount(1000), "1,000");
  EXPECT_EQ(formatCount(-1234567), "-1,234,567");
  EXPECT_EQ(formatFixed(3487.25, 2), "3,487.25");
  // 2.675 is stored slightly below the half, yet the rounding that formatFixed uses still gives
  // 2.68.
  EXPECT_EQ(formatFixed(2.675, 2), "2.68");
  EXPECT_EQ(formatFixed(7.25, 1), "7.3");  // printf alone would give 7.2
  EXPECT_EQ(formatFixed(-7.25, 1), "-7.3");
  // Rounds to zero, so the sign is dropped.
  EXPECT_EQ(formatFixed(-0.004, 2), "0.00");  // no "-0.00"
  EXPECT_EQ(formatFixed(-0.0, 0), "0");
  EXPECT_EQ(formatSigned(12.5, 2), "+12.50");
  EXPECT_EQ(formatSigned(-12.5, 2), "-12.50");
  // Rounds to zero, so no "+" is added.
  EXPECT_EQ(formatSigned(0.001, 2), "0.00");
  EXPECT_EQ(formatPercent(0.5734, 1), "57.3%");
  EXPECT_EQ(formatShortest(0.1), "0.1");
  EXPECT_EQ(formatShortest(0.05), "0.05");
  EXPECT_EQ(formatShortest(3487.25), "3487.25");
  EXPECT_EQ(formatCompact(-12.34), "-12.3");
  EXPECT_EQ(formatCompact(456.4), "456");
  // Below 1e4, the value is shown whole with a separator rather than in "k".
  EXPECT_EQ(formatCompact(1234.5), "1,235");
  EXPECT_EQ(formatCompact(-12345), "-12.3k");
  EXPECT_EQ(formatCompact(4.5e6), "4.5M");
}

TEST(ReportColours, ScalesAndContrast) {
  // The ends and middle of the scale equal their stops exactly.
  EXPECT_EQ(hexColour(divergingColour(-1)), "#b2182b");
  EXPECT_EQ(hexColour(divergingColour(0)), "#f7f4f0");
  EXPECT_EQ(hexColour(divergingColour(1)), "#2166ac");
  EXPECT_EQ(hexColour(divergingColour(-7)), "#b2182b");  // clamped
  EXPECT_EQ(hexColour(sequentialColour(0)), "#f0f9e8");
  EXPECT_EQ(hexColour(sequentialColour(1)), "#0868ac");
  // Deep blue takes white text and the near-white middle takes dark text, on either side of the
  // brightness threshold of 140.
  EXPECT_EQ(textColourOn(divergingColour(1)), "#ffffff");
  EXPECT_EQ(textColourOn(divergingColour(0)), "#1f2328");
}

}  // namespace
}  // namespace corvane
