// Tests of the JSON text primitives: number forms, string escaping and the
// replacement of malformed UTF-8.

#include "json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvane {
namespace {

// One value and the exact text that appendJSONNumber must append for it.
struct NumberCase {
  double value;
  const char* want;
};

// The cases pin the form: plain decimal for whole values below 1e21 and for magnitudes down to
// 1e-6, and exponent form beyond either bound. The exponent is written as "e+21" or "e-7", with no
// leading zeros. Negative zero keeps its sign as "-0", and the other values print their shortest
// round-trip digits, so 0.1 + 0.2 shows all 17.
TEST(JSONWriterTest, NumbersUseShortestFormAndExponentRules) {
  const NumberCase cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {5.0, "5"},
      {100.0, "100"},
      {-3.0, "-3"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1e100, "1e+100"},
      // Whole values past 2^53 keep their shortest digits and pad with
      // zeros: the double nearest 123456789012345680000 is
      // 123456789012345683968, whose shortest form has 17 digits.
      {123456789012345680000.0, "123456789012345680000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e-6, "0.000001"},
      {-1e-6, "-0.000001"},
      {1e-5, "0.00001"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-9, "1e-9"},
      {1e-10, "1e-10"},
      {1.5e-300, "1.5e-300"},
      {5e-324, "5e-324"},
      {0.1, "0.1"},
      {0.05, "0.05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {-123456.789, "-123456.789"},
      {-2.5, "-2.5"},
      {1.0000000000000002, "1.0000000000000002"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-std::numeric_limits<double>::max(), "-1.7976931348623157e+308"},
  };
  // Each case starts from "x", so a passing check proves the number is appended after existing
  // text rather than replacing it.
  for (const NumberCase& c : cases) {
    std::string out = "x";
    // The wanted text is streamed as the failure message so that a failing row can be identified
    // in the loop.
    EXPECT_TRUE(appendJSONNumber(&out, c.value)) << c.want;
    EXPECT_EQ(out, std::string("x") + c.want);
  }
}

// NaN and both infinities have no JSON form: the call must return false and leave the existing
// "keep" untouched, with no partial output.
TEST(JSONWriterTest, NonFiniteNumbersFailAndAppendNothing) {
  const double values[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  for (double v : values) {
    std::string out = "keep";
    EXPECT_FALSE(appendJSONNumber(&out, v));
    EXPECT_EQ(out, "keep");
  }
}

// The int64 extremes are included; the minimum has no positive counterpart in int64, so its digits
// cannot come from negating it first.
TEST(JSONWriterTest, IntegersArePlainDecimal) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0"},
      {-1, "-1"},
      {1700000000000, "1700000000000"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& [value, want] : cases) {
    std::string out;
    appendJSONInt(&out, value);
    EXPECT_EQ(out, want);
  }
}

// One named input and the escaped text expected between the quotes that appendJSONString adds.
struct StringCase {
  const char* name;
  std::string input;
  std::string want;  // without the surrounding quotes
};

TEST(JSONWriterTest, StringEscaping) {
  const StringCase cases[] = {
      {"empty", "", ""},
      {"plain", "BTC-USDT-SWAP", "BTC-USDT-SWAP"},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"short escapes", "\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"other controls", std::string("\x00\x01\x0b\x1f", 4), "\\u0000\\u0001\\u000b\\u001f"},
      {"html characters", "<a href>&amp;", "\\u003ca href\\u003e\\u0026amp;"},
      {"slash and DEL unchanged", "a/b\x7f", "a/b\x7f"},
      {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029"},
      {"neighbour of the separators", "\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
      {"two and three byte runes", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"four byte emoji", "\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"},
      {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"encoded replacement character", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"last rune before surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"lone continuation byte", "a\x80" "b", "a\\ufffdb"},
      {"truncated at end", "x\xe2\x82", "x\\ufffd\\ufffd"},
      {"truncated before ASCII", "\xe2\x82" "A", "\\ufffd\\ufffdA"},
      {"truncated four byte", "\xf0\x9f\x98", "\\ufffd\\ufffd\\ufffd"},
      {"overlong two byte", "\xc0\x80", "\\ufffd\\ufffd"},
      {"overlong three byte", "\xe0\x80\x80", "\\ufffd\\ufffd\\ufffd"},
      {"overlong four byte", "\xf0\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"never valid bytes", "\xf5\xff", "\\ufffd\\ufffd"},
      {"invalid then valid", "\xff\xc3\xa9", "\\ufffd\xc3\xa9"},
  };
  // The case name is the failure message, since many inputs are unprintable.
  for (const StringCase& c : cases) {
    std::string out;
    appendJSONString(&out, c.input);
    EXPECT_EQ(out, "\"" + c.want + "\"") << c.name;
  }
}

// The quoted string is appended after the text already there, here the start of an object, which
// is left unchanged.
TEST(JSONWriterTest, StringAppendsToExistingText) {
  std::string out = "{\"k\":";
  appendJSONString(&out, "v&");
  EXPECT_EQ(out, "{\"k\":\"v\\u0026\"");
}

}  // namespace
}  // namespace corvane
