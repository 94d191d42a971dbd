// Tests of parseCandle and its twin on views, parseCandleFields: the opening
// time and price texts of a candle row.

#include "candle_fields.h"

#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Compares representations, so -0.0 differs from 0.0 and a NaN can match itself, which == cannot
// tell.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// parseCandle on the row, checked to agree bit for bit with parseCandleFields
// on views of the same strings.
ParsedCandle parseBoth(const std::vector<std::string>& a) {
  const ParsedCandle p = parseCandle(a);
  // Views into a's strings, which outlive the call below.
  const std::vector<std::string_view> views(a.begin(), a.end());
  const ParsedCandle v = parseCandleFields(views);
  EXPECT_EQ(p.ok, v.ok);
  EXPECT_EQ(p.candle.OpenTime, v.candle.OpenTime);
  // Walks the five double fields through pointers to members, checking each bit for bit.
  for (auto field : {&Candle::Open, &Candle::High, &Candle::Low, &Candle::Close, &Candle::Volume}) {
    EXPECT_TRUE(sameBits(p.candle.*field, v.candle.*field)) << p.candle.*field;
  }
  return p;
}

std::vector<std::string> row(std::string time, std::string close) {
  // Only the opening time and Close vary; the other four texts always parse, so a failure comes
  // from the text under test.
  return {std::move(time), "1", "2", "0.5", std::move(close), "10"};
}

TEST(ParseCandle, GoodRowReadsFirstSixStrings) {
  // Fields after the sixth are ignored, even ones that would not parse.
  ParsedCandle p = parseBoth(
      {"1700000000000", "37000.5", "37100.25", "36900", "37050.75", "123.5", "x", "", "1"});
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.candle.OpenTime, 1700000000000);
  EXPECT_EQ(p.candle.Open, 37000.5);
  EXPECT_EQ(p.candle.High, 37100.25);
  EXPECT_EQ(p.candle.Low, 36900.0);
  EXPECT_EQ(p.candle.Close, 37050.75);
  EXPECT_EQ(p.candle.Volume, 123.5);
}

TEST(ParseCandle, BadFieldGivesZeroCandle) {
  // Each row fails a different way: a word for High, a Volume too large for a double, a fractional
  // opening time, and only five fields.
  const std::vector<std::string> rows[] = {
      {"1700000000000", "1", "high", "0.5", "1", "10"},
      {"1700000000000", "1", "2", "0.5", "1", "1e400"},
      {"1.5", "1", "2", "0.5", "1", "10"},
      {"1", "2", "3", "4", "5"},  // too short
  };
  for (const auto& r : rows) {
    ParsedCandle p = parseBoth(r);
    EXPECT_FALSE(p.ok) << r[0] << " " << r[2];
    // A failed parse leaves the whole candle at zero, including fields read before the bad one.
    EXPECT_EQ(p.candle.OpenTime, 0);
    EXPECT_EQ(p.candle.Open, 0);
    EXPECT_EQ(p.candle.High, 0);
    EXPECT_EQ(p.candle.Low, 0);
    EXPECT_EQ(p.candle.Close, 0);
    EXPECT_EQ(p.candle.Volume, 0);
  }
}

TEST(ParseCandle, OpenTime) {
  struct Case {
    const char* text;
    bool ok;
    int64_t want;
  };
  // The negative limit is one larger in magnitude than the positive, so -9223372036854775808 fits
  // while 9223372036854775808 does not.
  const Case cases[] = {
      {"0", true, 0},
      {"+5", true, 5},
      {"-5", true, -5},
      {"007", true, 7},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"99999999999999999999", false, 0},
      {"1.5", false, 0},
      {"1e3", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"+-1", false, 0},
      {"0x10", false, 0},
      {"1_0", false, 0},
  };
  for (const Case& c : cases) {
    // Each text goes in as the opening time of an otherwise good row.
    ParsedCandle p = parseBoth(row(c.text, "1"));
    EXPECT_EQ(p.ok, c.ok) << '"' << c.text << '"';
    EXPECT_EQ(p.candle.OpenTime, c.want) << '"' << c.text << '"';
  }
}

TEST(ParseCandle, PriceText) {
  const double inf = std::numeric_limits<double>::infinity();
  const double dblMax = std::numeric_limits<double>::max();
  const double tiny = std::numeric_limits<double>::denorm_min();
  struct Case {
    const char* text;
    bool ok;
    double want;
  };
  // Near the double limits: 0.000005e-318 is 5e-324 and rounds to the smallest subnormal, 1e-400
  // underflows to a zero of its sign, 0e99999 stays zero while 0.00001e99999 overflows,
  // 1.7976931348623159e308 rounds past the largest double and fails, and +nan fails because NaN
  // takes no sign.
  const Case cases[] = {
      {"2.5", true, 2.5},
      {"0.1", true, 0.1},
      {"+2", true, 2},
      {"-0", true, -0.0},
      {"1.", true, 1},
      {".5", true, 0.5},
      {"+.5", true, 0.5},
      {"-.5e1", true, -5},
      {"1e5", true, 100000},
      {"1E+05", true, 100000},
      {"25e-1", true, 2.5},
      {"100000000000000000000000", true, 1e23},
      {"1.7976931348623157e308", true, dblMax},
      {"4e-324", true, tiny},
      {"0.000005e-318", true, tiny},
      {"1e-400", true, 0.0},
      {"-1e-400", true, -0.0},
      {"0e99999", true, 0.0},
      {"Infinity", true, inf},
      {"-inf", true, -inf},
      {"+INF", true, inf},
      {"+iNfInItY", true, inf},
      {"1e400", false, 0},
      {"-1e400", false, 0},
      {"1.7976931348623159e308", false, 0},
      {"0.00001e99999", false, 0},
      {"+nan", false, 0},
      {"infin", false, 0},
      {"0x10", false, 0},
      {"0x1p-2", false, 0},
      {"1_0", false, 0},
      {"", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {".", false, 0},
      {"-", false, 0},
      {"e5", false, 0},
      {"1e", false, 0},
      {"1e+", false, 0},
      {"1,5", false, 0},
  };
  for (const Case& c : cases) {
    ParsedCandle p = parseBoth(row("1", c.text));
    EXPECT_EQ(p.ok, c.ok) << '"' << c.text << '"';
    EXPECT_EQ(p.candle.Close, c.want) << '"' << c.text << '"';
    // EXPECT_EQ counts -0.0 equal to 0.0, so the sign is checked apart.
    EXPECT_EQ(std::signbit(p.candle.Close), std::signbit(c.want)) << '"' << c.text << '"';
  }

  // NaN never compares equal, so it is checked with isnan; the Volume check shows the row went on
  // parsing past it.
  for (const char* nan : {"NaN", "nan", "NAN"}) {
    ParsedCandle p = parseBoth(row("1", nan));
    EXPECT_TRUE(p.ok) << nan;
    EXPECT_TRUE(std::isnan(p.candle.Close)) << nan;
    EXPECT_EQ(p.candle.Volume, 10);
  }
}

}  // namespace
}  // namespace corvane
