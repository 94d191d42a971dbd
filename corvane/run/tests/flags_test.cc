// Tests of the option parser: syntax, integer forms, error messages with the
// help listing, -h/-help, and where parsing stops.

#include "flags.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <limits>

namespace corvane {
namespace {

// The program name handed to usageText and parseOptions; it reappears in the listing's first line,
// so changing it means changing kListing too.
const char kProgram[] = "./bin/corvane";

// The expected help text. Options are sorted by name, each with its type word and its usage on a
// tab-indented line. "(default ...)" appears only for out and shards; shard, max-symbols and
// trades-out default to 0 or "" and show none. Every help and error message checked in this file
// ends with exactly this text.
const char kListing[] =
    "Usage of ./bin/corvane:\n"
    "  -max-symbols int\n"
    "    \tmax symbols per worker, 0 all shard\n"
    "  -out string\n"
    "    \toutput jsonl (default \"sweep.jsonl\")\n"
    "  -shard int\n"
    "    \tshard index\n"
    "  -shards int\n"
    "    \ttotal shards (default 1)\n"
    "  -trades-out string\n"
    "    \toptional trade-level jsonl output\n";

// Compared byte for byte, so any change to an option's name, type or usage line fails here and in
// every error case below.
TEST(FlagsTest, UsageListing) { EXPECT_EQ(usageText(kProgram), kListing); }

// One accepted command line. want holds all five option values expected after parsing, and rest
// holds the arguments left once option parsing stops.
struct SuccessCase {
  std::vector<std::string> args;
  Options want;
  std::vector<std::string> rest;
};

// Builds a complete Options so each case states every field. A field that no argument touches must
// still equal its default.
Options with(int64_t shard, int64_t shards, std::string out, std::string tradesOut,
             int64_t maxSymbols) {
  Options o;
  o.shard = shard;
  o.shards = shards;
  o.out = std::move(out);
  o.tradesOut = std::move(tradesOut);
  o.maxSymbols = maxSymbols;
  return o;
}

// The other fields take the values the empty command line yields: shards 1, out "sweep.jsonl",
// trades-out "" and max-symbols 0.
Options shardOnly(int64_t shard) { return with(shard, 1, "sweep.jsonl", "", 0); }

TEST(FlagsTest, AcceptedArguments) {
  // The two int64 bounds. The minimum is reached both by decimal and by -0x8000000000000000, so a
  // magnitude of 2^63 is accepted when the sign is minus, while 0x8000000000000000 alone is
  // refused below.
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  // Worked forms: a leading 0 alone means octal, so "017" is 15 and "0_7" is 7. "0b101" is 5, and
  // the 0x and 0o prefixes take either letter case. One underscore may sit between digits or right
  // after a prefix ("0x_ff" is 255). A leading + is allowed, and the sign applies to prefixed
  // numbers too: "-0x10" is -16.
  const SuccessCase cases[] = {
      {{}, with(0, 1, "sweep.jsonl", "", 0), {}},
      {{"-shard", "3", "-shards", "8", "-out", "a.jsonl", "-trades-out", "t.jsonl",
        "-max-symbols", "5"},
       with(3, 8, "a.jsonl", "t.jsonl", 5),
       {}},
      {{"--shard=3", "--shards", "4"}, with(3, 4, "sweep.jsonl", "", 0), {}},
      // The next argument is the value whatever it looks like.
      {{"-shard", "-5"}, shardOnly(-5), {}},
      {{"-out", "-shard"}, with(0, 1, "-shard", "", 0), {}},
      {{"-out="}, with(0, 1, "", "", 0), {}},
      {{"-trades-out=a=b"}, with(0, 1, "sweep.jsonl", "a=b", 0), {}},
      // Integer forms.
      {{"-shard=0x1F"}, shardOnly(31), {}},
      {{"-shard=0Xff"}, shardOnly(255), {}},
      {{"-shard=0o17"}, shardOnly(15), {}},
      {{"-shard=0O17"}, shardOnly(15), {}},
      {{"-shard=017"}, shardOnly(15), {}},
      {{"-shard=0"}, shardOnly(0), {}},
      {{"-shard=00"}, shardOnly(0), {}},
      {{"-shard=0b101"}, shardOnly(5), {}},
      {{"-shard=1_000"}, shardOnly(1000), {}},
      {{"-shard=0x_ff"}, shardOnly(255), {}},
      {{"-shard=0_7"}, shardOnly(7), {}},
      {{"-shard=+7"}, shardOnly(7), {}},
      {{"-shard=-0x10"}, shardOnly(-16), {}},
      {{"-shard=9223372036854775807"}, shardOnly(kMax), {}},
      {{"-shard=-9223372036854775808"}, shardOnly(kMin), {}},
      {{"-shard=-0x8000000000000000"}, shardOnly(kMin), {}},
      // A repeated option keeps its last value.
      {{"-shard=1", "-shard", "2"}, shardOnly(2), {}},
      // Where parsing stops.
      {{"-shard=1", "pos", "-shard=2"}, shardOnly(1), {"pos", "-shard=2"}},
      {{"-shard=1", "-", "-shard=2"}, shardOnly(1), {"-", "-shard=2"}},
      {{"-shard=1", "--", "-shard=2"}, shardOnly(1), {"-shard=2"}},
      {{"-shard=1", "", "-shard=2"}, shardOnly(1), {"", "-shard=2"}},
      {{"--", "--"}, shardOnly(0), {"--"}},
  };
  for (const SuccessCase& c : cases) {
    // The argument list, printed, tags each failure so a failing case can be found among the
    // others.
    const std::string label = ::testing::PrintToString(c.args);
    const ParsedOptions p = parseOptions(kProgram, c.args);
    // -1 means parsing went through and the program should carry on; help gives 0 and errors give
    // 2, as the tests below check.
    EXPECT_EQ(p.exitStatus, -1) << label;
    EXPECT_EQ(p.message, "") << label;
    EXPECT_EQ(p.opts.shard, c.want.shard) << label;
    EXPECT_EQ(p.opts.shards, c.want.shards) << label;
    EXPECT_EQ(p.opts.out, c.want.out) << label;
    EXPECT_EQ(p.opts.tradesOut, c.want.tradesOut) << label;
    EXPECT_EQ(p.opts.maxSymbols, c.want.maxSymbols) << label;
    // rest is compared whole. A non-option ("pos", "-" or "") stops parsing and stays in rest. A
    // first "--" stops parsing and is consumed, so a second "--" is left in rest.
    EXPECT_EQ(p.rest, c.rest) << label;
  }
}

// p.given lists the options the command line set, whatever their values, and optionGiven answers
// the same question for one name.
TEST(FlagsTest, GivenNamesTheOptionsTheCommandLineSet) {
  struct GivenCase {
    std::vector<std::string> args;
    std::vector<std::string> given;
  };
  // given must come out sorted by name with each name once: in the second case "-shards" comes
  // first yet "shard" is listed first, and in the third case the repeated max-symbols appears
  // once.
  const GivenCase cases[] = {
      {{}, {}},
      // A default value written out is given; one left out is not.
      {{"-shards", "1", "--shard=0"}, {"shard", "shards"}},
      {{"-max-symbols=3", "-out", "x", "-max-symbols", "4"}, {"max-symbols", "out"}},
      {{"-trades-out="}, {"trades-out"}},
      // Nothing after the end of the options counts.
      {{"-shard=1", "--", "-shards=2"}, {"shard"}},
  };
  for (const GivenCase& c : cases) {
    const ParsedOptions p = parseOptions(kProgram, c.args);
    EXPECT_EQ(p.given, c.given) << ::testing::PrintToString(c.args);
    // All five names are asked, so optionGiven must also say false for every option the command
    // line left out.
    for (const char* name : {"shard", "shards", "max-symbols", "out", "trades-out"}) {
      const bool want = std::find(c.given.begin(), c.given.end(), name) != c.given.end();
      EXPECT_EQ(optionGiven(p, name), want) << name << " " << ::testing::PrintToString(c.args);
    }
  }
}

TEST(FlagsTest, HelpPrintsListingAndExitsZero) {
  // One or two dashes both work, and a value attached to -h is ignored. Help is honoured after a
  // valid option. In the last case help is reached before "-nope", so the unknown option never
  // turns it into an error.
  const std::vector<std::string> cases[] = {
      {"-h"}, {"-help"}, {"--help"}, {"--h"}, {"-h=x"}, {"-shard=1", "-h"}, {"-help", "-nope"},
  };
  for (const auto& args : cases) {
    const ParsedOptions p = parseOptions(kProgram, args);
    EXPECT_EQ(p.exitStatus, 0) << ::testing::PrintToString(args);
    // The message is the listing alone, with no error line above it.
    EXPECT_EQ(p.message, kListing) << ::testing::PrintToString(args);
  }
}

// errorLine is the message's first line; the full message is that line, a newline, then the
// listing.
struct ErrorCase {
  std::vector<std::string> args;
  std::string errorLine;
};

TEST(FlagsTest, ErrorsPrintMessageAndListingAndExitTwo) {
  // Names are case-sensitive, and an undefined option is reported with one dash even when given
  // with two. Three dashes, or an empty name before "=", are syntax errors. An option with nothing
  // after it needs an argument. "08" fails because the leading 0 makes it octal. Underscores may
  // not double, lead or trail. 9223372036854775808 is 2^63 and 18446744073709551616 is 2^64, both
  // beyond int64.
  const ErrorCase cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-shard=1", "--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Shard=1"}, "flag provided but not defined: -Shard"},
      {{"---shard"}, "bad flag syntax: ---shard"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-shard"}, "flag needs an argument: -shard"},
      {{"-shard=1", "--out"}, "flag needs an argument: -out"},
      {{"-shard", "x"}, "invalid value \"x\" for flag -shard: parse error"},
      {{"-shards="}, "invalid value \"\" for flag -shards: parse error"},
      {{"-shard=08"}, "invalid value \"08\" for flag -shard: parse error"},
      {{"-shard=0x"}, "invalid value \"0x\" for flag -shard: parse error"},
      {{"-shard=0b2"}, "invalid value \"0b2\" for flag -shard: parse error"},
      {{"-shard=1__0"}, "invalid value \"1__0\" for flag -shard: parse error"},
      {{"-shard=_1"}, "invalid value \"_1\" for flag -shard: parse error"},
      {{"-shard=1_"}, "invalid value \"1_\" for flag -shard: parse error"},
      {{"-shard=0x_"}, "invalid value \"0x_\" for flag -shard: parse error"},
      {{"-shard=1.5"}, "invalid value \"1.5\" for flag -shard: parse error"},
      {{"-shard= 1"}, "invalid value \" 1\" for flag -shard: parse error"},
      {{"-shard=+"}, "invalid value \"+\" for flag -shard: parse error"},
      {{"-shard=--1"}, "invalid value \"--1\" for flag -shard: parse error"},
      {{"-max-symbols=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -max-symbols: value out of range"},
      {{"-shard=-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -shard: value out of range"},
      {{"-shard=0x8000000000000000"},
       "invalid value \"0x8000000000000000\" for flag -shard: value out of range"},
      {{"-shard=18446744073709551616"},
       "invalid value \"18446744073709551616\" for flag -shard: value out of range"},
      // The range error wins once the accumulated value overflows 64 bits,
      // even with a bad character or bad underscores later on.
      {{"-shard=99999999999999999999x"},
       "invalid value \"99999999999999999999x\" for flag -shard: value out of range"},
      {{"-shard=1__00000000000000000000"},
       "invalid value \"1__00000000000000000000\" for flag -shard: value out of range"},
      // Beyond the signed range but not the accumulator's: the bad character
      // is reached first.
      {{"-shard=9223372036854775808x"},
       "invalid value \"9223372036854775808x\" for flag -shard: parse error"},
  };
  for (const ErrorCase& c : cases) {
    const ParsedOptions p = parseOptions(kProgram, c.args);
    // Every refusal exits with 2, whether the error is in the syntax, the name or the value.
    EXPECT_EQ(p.exitStatus, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.message, c.errorLine + "\n" + kListing) << ::testing::PrintToString(c.args);
  }
}

TEST(FlagsTest, InvalidValueIsQuotedWithEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\tb\nc", "\"a\\tb\\nc\""},
      {"\a\b\f\r\v", "\"\\a\\b\\f\\r\\v\""},
      {"q\"\\", "\"q\\\"\\\\\""},
      {std::string("\x00\x01\x7f", 3), "\"\\x00\\x01\\x7f\""},
      {"\xff" "1", "\"\\xff1\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"1\xc2\xa0", "\"1\\u00a0\""},
      {"\xc2\x85\xc2\xad", "\"\\u0085\\u00ad\""},
      {"\xe2\x80\xa8\xe2\x80\x8b\xef\xbb\xbf", "\"\\u2028\\u200b\\ufeff\""},
      {"\xee\x80\x80\xef\xbf\xbf", "\"\\ue000\\uffff\""},
      {"\xf0\x9f\xbf\xbe", "\"\\U0001fffe\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80 <&/>", "\"caf\xc3\xa9 \xf0\x9f\x98\x80 <&/>\""},
  };
  for (const auto& [value, quoted] : cases) {
    // The value is passed as a separate argument, so it is taken verbatim whatever bytes it holds.
    const ParsedOptions p = parseOptions(kProgram, {"-shard", value});
    EXPECT_EQ(p.exitStatus, 2);
    EXPECT_EQ(p.message, "invalid value " + quoted + " for flag -shard: parse error\n" + kListing);
  }
}

TEST(RateOptionTest, AcceptedValues) {
  // The accepted range is more than 0 and at most 1000, so 1000 and "1000.0" pass. A bare leading
  // or trailing point and an exponent ("2e1" is 20) are read as decimals.
  const std::pair<const char*, double> cases[] = {
      {nullptr, 0}, {"", 0},  // unset or empty: the serial download
      {"20", 20},   {"0.5", 0.5}, {"1000", 1000}, {"15.25", 15.25},
      {".5", 0.5},  {"7.", 7},    {"2e1", 20},    {"1000.0", 1000},
  };
  for (const auto& [value, rate] : cases) {
    // The argument is the raw C string and may be null for an unset variable.
    const RateOption r = parseRateOption(value);
    EXPECT_EQ(r.err, "") << (value ? value : "unset");
    EXPECT_EQ(r.perSecond, rate) << (value ? value : "unset");
  }
}

TEST(RateOptionTest, RefusedValuesAreQuotedInTheMessage) {
  // Refused here: any sign (even +), surrounding whitespace, hex, underscores, trailing units, nan
  // and inf, values that overflow or round to 0, and anything above 1000. The refused value is
  // quoted with the same escapes as the option errors ("20\n" becomes "20\\n").
  const std::pair<const char*, const char*> cases[] = {
      {" ", "\" \""},          {"abc", "\"abc\""},   {"0", "\"0\""},
      {"0.0", "\"0.0\""},      {"-1", "\"-1\""},     {"+5", "\"+5\""},
      {"1001", "\"1001\""},    {"1000.5", "\"1000.5\""},
      {"nan", "\"nan\""},      {"inf", "\"inf\""},   {"1e999", "\"1e999\""},
      {"1e-999", "\"1e-999\""},  // rounds to 0
      {" 20", "\" 20\""},      {"20 ", "\"20 \""},   {"20\n", "\"20\\n\""},
      {"0x10", "\"0x10\""},    {"1_0", "\"1_0\""},   {".", "\".\""},
      {"1e", "\"1e\""},        {"20/s", "\"20/s\""}, {"\xff", "\"\\xff\""},
  };
  for (const auto& [value, quoted] : cases) {
    const RateOption r = parseRateOption(value);
    // A refused value leaves perSecond at 0, the same as unset, so only err tells a refusal from
    // the serial default.
    EXPECT_EQ(r.perSecond, 0) << quoted;
    EXPECT_EQ(r.err, std::string("invalid CORVANE_RATE ") + quoted +
                         ": want requests per second, more than 0 and at most 1000");
  }
}

TEST(CandlesOptionTest, AcceptedAndRefusedValues) {
  // Unset or empty gives 300. Any whole number from 80 to 100000 inclusive is kept as written.
  const std::pair<const char*, int64_t> accepted[] = {
      {nullptr, 300}, {"", 300}, {"300", 300}, {"80", 80},
      {"299", 299},   {"301", 301}, {"1440", 1440}, {"100000", 100000},
  };
  for (const auto& [value, candles] : accepted) {
    const CandlesOption c = parseCandlesOption(value);
    EXPECT_EQ(c.err, "") << (value ? value : "unset");
    EXPECT_EQ(c.perSeries, candles) << (value ? value : "unset");
  }
  // Refused: the range ends 79 and 100001, signs, exponents, hex, a leading zero, a decimal point,
  // underscores and whitespace. A digit string too long for 64 bits gets the same message, not a
  // separate range error.
  const std::pair<const char*, const char*> refused[] = {
      {"abc", "\"abc\""},     {"79", "\"79\""},         {"100001", "\"100001\""},
      {"-5", "\"-5\""},       {"+300", "\"+300\""},     {"1e3", "\"1e3\""},
      {"0x100", "\"0x100\""}, {"0300", "\"0300\""},     {"0", "\"0\""},
      {" 300", "\" 300\""},   {"300 ", "\"300 \""},     {"3000.0", "\"3000.0\""},
      {"1_000", "\"1_000\""}, {"9999999999999999999999", "\"9999999999999999999999\""},
      {" ", "\" \""},
  };
  for (const auto& [value, quoted] : refused) {
    const CandlesOption c = parseCandlesOption(value);
    EXPECT_EQ(c.err, std::string("invalid CORVANE_CANDLES ") + quoted +
                         ": want the candles per series, a whole number from 80 to 100000");
  }
}

}  // namespace
}  // namespace corvane
