// Tests of corvane-report's command line: options before, between and
// after the files, and the usage errors.

#include "report_args.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Result files, options and their values are mixed in one argument list. Both the "-trades x" and
// "--trades=x" forms append in order, and a value after "=" keeps its spaces.
TEST(ReportArgs, OptionsAndFiles) {
  ReportArgs a;
  ASSERT_EQ(parseReportArgs({"-trades", "t1.jsonl", "--trades=t2.jsonl", "-o", "x.html", "s0.jsonl",
                             "-title=My sweep", "s1.jsonl"},
                            &a),
            "");
  EXPECT_EQ(a.Results, (std::vector<std::string>{"s0.jsonl", "s1.jsonl"}));
  EXPECT_EQ(a.Trades, (std::vector<std::string>{"t1.jsonl", "t2.jsonl"}));
  EXPECT_EQ(a.Output, "x.html");
  EXPECT_EQ(a.Title, "My sweep");

  // The same ReportArgs is parsed again; the checks show that a new parse starts from defaults
  // rather than keeping the earlier values.
  ASSERT_EQ(parseReportArgs({"a.jsonl"}, &a), "");
  EXPECT_FALSE(a.HasFee);
  EXPECT_EQ(a.Output, "report.html");
  EXPECT_TRUE(a.Trades.empty());

  // After "--" every argument is a results file, even "-o" and "-".
  ASSERT_EQ(parseReportArgs({"--", "-o", "-"}, &a), "");
  EXPECT_EQ(a.Results, (std::vector<std::string>{"-o", "-"}));

  // The fee is accepted in plain, zero and exponent forms, and 5 itself is allowed; each accepted
  // fee sets HasFee.
  for (const auto& [arg, fee] : std::vector<std::pair<std::string, double>>{
           {"-fee-pct=0.05", 0.05}, {"--fee-pct=0", 0}, {"-fee-pct=1e-2", 0.01}, {"-fee-pct=5", 5}}) {
    ASSERT_EQ(parseReportArgs({arg, "a.jsonl"}, &a), "") << arg;
    EXPECT_TRUE(a.HasFee);
    EXPECT_EQ(a.FeePct, fee);
  }

  // With -h, no results file is required.
  ASSERT_EQ(parseReportArgs({"-h"}, &a), "");
  EXPECT_TRUE(a.Help);

  // The exchange's bar codes of hours, days and weeks name the sweep's
  // lower-case intervals; minutes, months (1M) and other texts are kept.
  ASSERT_EQ(parseReportArgs({"-series", "BTC-USDT-SWAP/1H", "-series=A/B/2H", "-series", "X/15m",
                             "-series", "X/1M", "-series", "X/6Hutc", "-series", "X/H", "a.jsonl"},
                            &a),
            "");
  EXPECT_EQ(a.Series, (std::vector<std::string>{"BTC-USDT-SWAP/1h", "A/B/2h", "X/15m", "X/1M",
                                                "X/6Hutc", "X/H"}));
}

// Each case parses into a new ReportArgs and compares the whole error text.
TEST(ReportArgs, UsageErrors) {
  struct Case {
    std::vector<std::string> argv;
    std::string err;
  } cases[] = {
      {{}, "no results file given"},
      {{"-trades", "t.jsonl"}, "no results file given"},
      {{"-x", "a.jsonl"}, "flag provided but not defined: -x"},
      {{"a.jsonl", "-o"}, "flag needs an argument: -o"},
      {{"a.jsonl", "-o="}, "flag -o needs a file name"},
      {{"a.jsonl", "-fee-pct"}, "flag needs an argument: -fee-pct"},
      {{"a.jsonl", "-json="}, "flag -json needs a file name"},
      {{"a.jsonl", "-o", "f.json", "-json", "f.json"}, "flags -o and -json name the same file: f.json"},
      {{"a.jsonl", "-o", "-", "-json", "-"}, "flags -o and -json name the same file: -"},
  };
  for (const Case& c : cases) {
    ReportArgs a;
    EXPECT_EQ(parseReportArgs(c.argv, &a), c.err);
  }
  // Every rejected fee text must give an error mentioning "-fee-pct needs a number": empty,
  // negative, non-finite, suffixed, padded, overflowing, or above 5.
  for (const std::string fee : {"", "-0.01", "nan", "inf", "0.05%", "abc", "1e999", " 1",
                                 "5.0001", "50"}) {
    ReportArgs a;
    EXPECT_NE(parseReportArgs({"-fee-pct=" + fee, "a.jsonl"}, &a).find("-fee-pct needs a number"),
              std::string::npos)
        << fee;
  }
}

}  // namespace
}  // namespace corvane
