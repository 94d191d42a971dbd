// Tests of reading one line into its record: result, error and trade lines,
// the reason a malformed line gives, and the fast scanners of the sweep's
// own line shapes against the general JSON reader.

#include "record_lines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "fast_scan.h"

namespace corvane {
namespace {

// `line` with the first `from` in it replaced by `to`.
std::string replaced(std::string line, const std::string& from, const std::string& to) {
  // The text from must occur in line. If find returns npos, replace throws std::out_of_range and
  // the test stops there.
  line.replace(line.find(from), from.size(), to);
  return line;
}

// A result line as the sweep writes it.
std::string resultLine(const std::string& symbol, const std::string& interval,
                       const std::string& strategy, const std::string& threshold, int trades,
                       int wins, const std::string& roi,
                       const std::string& runAt = "2026-01-02T03:04:05Z",
                       const std::string& host = "h1") {
  // The members come in the sweep's order, with win_rate and max_drawdown_pct fixed. Losses is
  // derived as trades minus wins, so 3 trades and 2 wins write losses 1. Each argument is spliced
  // in raw, so a caller can give a number's exact text.
  return "{\"run_at\":\"" + runAt + "\",\"host\":\"" + host +
         "\",\"provider\":\"okx_public\",\"inst_id\":\"" + symbol + "\",\"interval\":\"" +
         interval + "\",\"strategy\":\"" + strategy + "\",\"threshold\":" + threshold +
         ",\"candles\":300,\"metrics\":{\"trades\":" + std::to_string(trades) +
         ",\"wins\":" + std::to_string(wins) + ",\"losses\":" + std::to_string(trades - wins) +
         ",\"win_rate\":0.5,\"realized_roi_pct\":" + roi + ",\"max_drawdown_pct\":0}}";
}

std::string errorLine(const std::string& symbol, const std::string& interval,
                      const std::string& error, const std::string& runAt = "2026-01-02T03:04:05Z",
                      const std::string& host = "h1") {
  // An error line keeps every member of a result line, but with an empty strategy and zero
  // threshold, candles and metrics; error comes last. The error text is spliced in as given, so
  // escapes must already be written as JSON escapes.
  return "{\"run_at\":\"" + runAt + "\",\"host\":\"" + host +
         "\",\"provider\":\"okx_public\",\"inst_id\":\"" + symbol + "\",\"interval\":\"" +
         interval +
         "\",\"strategy\":\"\",\"threshold\":0,\"candles\":0,\"metrics\":{\"trades\":0,"
         "\"wins\":0,\"losses\":0,\"win_rate\":0,\"realized_roi_pct\":0,\"max_drawdown_pct\":0},"
         "\"error\":\"" +
         error + "\"}";
}

std::string tradeLine(const std::string& roi, const std::string& reason) {
  // Carries every member the sweep writes, so the line has the section, chart and window fields at
  // once. Only the ROI and exit reason vary. The ROI goes in raw, so a quoted text can test a
  // wrong type.
  return "{\"run_at\":\"r\",\"host\":\"h\",\"provider\":\"okx_public\",\"inst_id\":\"BTC-USDT-"
         "SWAP\","
         "\"interval\":\"1h\",\"strategy\":\"strategy1_baseline\",\"threshold\":0.1,"
         "\"side\":\"LONG\",\"entry_time\":1,\"exit_time\":2,\"entry_index\":40,\"exit_index\":41,"
         "\"hold_bars\":1,\"entry_price\":100,\"exit_price\":98,\"entry_rsi\":25.5,"
         "\"entry_hist\":0.1,\"entry_hist_slope\":0.01,\"confidence\":0.6,\"mfe_roi_pct\":1,"
         "\"mae_roi_pct\":-10.5,\"realized_roi_pct\":" +
         roi + ",\"tp_hits\":0,\"exit_reason\":\"" + reason + "\"}";
}

// Threshold 0.1 and ROI -4.25 are compared with exact equality. This holds only if the reader
// gives the same double the compiler gives each literal.
TEST(ReportParse, ResultAndErrorLines) {
  ResultLine l;
  ASSERT_EQ(parseResultLine(
                resultLine("BTC-USDT-SWAP", "1h", "strategy1_baseline", "0.1", 3, 2, "-4.25"), &l),
            "");
  EXPECT_EQ(l.InstID, "BTC-USDT-SWAP");
  EXPECT_EQ(l.Interval, "1h");
  EXPECT_EQ(l.Strategy, "strategy1_baseline");
  EXPECT_EQ(l.Threshold, 0.1);
  EXPECT_EQ(l.Trades, 3);
  EXPECT_EQ(l.Wins, 2);
  EXPECT_EQ(l.Losses, 1);
  EXPECT_EQ(l.RealizedROI, -4.25);
  EXPECT_FALSE(l.IsError);

  // The sweep writes < > & in strings as \u003c \u003e \u0026.
  ASSERT_EQ(
      parseResultLine(errorLine("ETH-USDT-SWAP", "2h", "http 502 \\u003chtml\\u003e \\u0026"), &l),
      "");
  // The escapes come back as <, > and &, so the error is stored decoded.
  EXPECT_TRUE(l.IsError);
  EXPECT_EQ(l.Error, "http 502 <html> &");
  EXPECT_EQ(l.Interval, "2h");
}

// Each reason is only checked to contain its fragment. A reason may carry more detail, such as the
// byte offset, without breaking its case.
TEST(ReportParse, MalformedLinesNameTheirFault) {
  const std::string good = resultLine("A-USDT-SWAP", "1m", "s", "0.1", 1, 1, "2");
  const auto replace = [&](const std::string& from, const std::string& to) {
    return replaced(good, from, to);
  };
  // 18446744073709551615 is the largest uint64: unsigned to the JSON reader, but beyond int64. -1
  // and 1.5 are not whole numbers of at least 0, and 1e300 is beyond kMaxAbsROI. The last two
  // cases are an error line whose error is a number and a trade line, each refused by name.
  struct Case {
    std::string line;
    std::string reason;
  } cases[] = {
      {"", "empty line"},
      {"  \r", "empty line"},
      {"{\"run_at\":", "invalid JSON at byte"},
      {good.substr(0, good.size() - 1), "invalid JSON at byte"},  // cut short
      {"[1,2]", "not a JSON object"},
      {"{\"run_at\":\"x\",\"host\":\"h\",\"inst_id\":\"A\",\"interval\":\"1m\",\"strategy\":\"s\","
       "\"threshold\":0.1,\"candles\":300}",
       "missing or invalid metrics"},
      {replace("\"trades\":1", "\"trades\":\"1\""), "metrics.trades"},
      {replace("\"trades\":1", "\"trades\":18446744073709551615"), "metrics.trades"},
      {replace("\"wins\":1", "\"wins\":-1"), "metrics.wins"},
      {replace("\"wins\":1", "\"wins\":1.5"), "metrics.wins"},
      {replace("\"realized_roi_pct\":2", "\"realized_roi_pct\":null"), "metrics.realized_roi_pct"},
      {replace("\"realized_roi_pct\":2", "\"realized_roi_pct\":1e300"), "metrics.realized_roi_pct"},
      // A drawdown that would make the sum of a few lines overflow to inf
      // (and their mean NaN).
      {replace("\"max_drawdown_pct\":0", "\"max_drawdown_pct\":1e300"), "metrics.max_drawdown_pct"},
      {replace("\"threshold\":0.1,", ""), "threshold"},
      {replace("\"inst_id\":\"A-USDT-SWAP\"", "\"inst_id\":7"), "inst_id"},
      {errorLine("A", "1m", "x").replace(errorLine("A", "1m", "x").find("\"x\""), 3, "5"),
       "missing or invalid error"},
      {tradeLine("1", "tp_full"), "a trade line"},
  };
  for (const Case& c : cases) {
    // A fresh record per case, so a field left by one case cannot hide another's result.
    ResultLine l;
    const std::string reason = parseResultLine(c.line, &l);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.line << " gave " << reason;
  }
}

TEST(ReportParse, TradeLines) {
  TradeLine t;
  ASSERT_EQ(parseTradeLine(tradeLine("-10", "stop_loss"), &t), "");
  EXPECT_EQ(t.RealizedROI, -10);
  EXPECT_EQ(t.ExitReason, "stop_loss");
  EXPECT_EQ(t.Side, "LONG");
  EXPECT_EQ(t.Threshold, 0.1);
  // A quoted ROI is refused naming realized_roi_pct. A result line, which has no side, is refused
  // naming side.
  EXPECT_NE(parseTradeLine(tradeLine("\"x\"", "stop_loss"), &t).find("realized_roi_pct"),
            std::string::npos);
  EXPECT_NE(parseTradeLine(resultLine("A", "1m", "s", "0.1", 1, 1, "2"), &t).find("side"),
            std::string::npos);
}

TEST(ReportParse, TradeLinesKeepWhatAChartMarksWhenTheyHaveItAll) {
  // One record serves the full line and then every cut line. So the parser must clear
  // HasChartFields on a line that lacks a chart field, rather than keep the true set before.
  TradeLine t;
  ASSERT_EQ(parseTradeLine(tradeLine("-10", "stop_loss"), &t), "");
  EXPECT_TRUE(t.HasChartFields);
  EXPECT_EQ(t.Threshold, 0.1);
  EXPECT_EQ(t.EntryTime, 1);
  EXPECT_EQ(t.ExitTime, 2);
  EXPECT_EQ(t.EntryPrice, 100);
  EXPECT_EQ(t.ExitPrice, 98);
  EXPECT_EQ(t.EntryRSI, 25.5);
  EXPECT_EQ(t.EntryHist, 0.1);
  // Without one of them, or with a time that is not a whole number, the
  // line is still a record, without markers.
  const std::pair<std::string, std::string> cuts[] = {
      {"\"entry_time\":1,", ""}, {"\"exit_time\":2", "\"exit_time\":2.5"},
      {"\"entry_rsi\":25.5", "\"entry_rsi\":null"}};
  // Removing entry_time, making exit_time 2.5 and nulling entry_rsi each drop the markers, while
  // the ROI of -10 is still read.
  for (const auto& [from, to] : cuts) {
    std::string line = tradeLine("-10", "stop_loss");
    line.replace(line.find(from), from.size(), to);
    ASSERT_EQ(parseTradeLine(line, &t), "") << line;
    EXPECT_FALSE(t.HasChartFields) << line;
    EXPECT_EQ(t.RealizedROI, -10);
  }
}

// Numbers are compared by value and by sign bit, since -0 and 0 compare equal. The drawdown is
// compared by isnan first, because NaN never equals itself. The error text is not compared.
void expectSameLine(const ResultLine& a, const ResultLine& b) {
  EXPECT_EQ(a.RunAt, b.RunAt);
  EXPECT_EQ(a.Host, b.Host);
  EXPECT_EQ(a.InstID, b.InstID);
  EXPECT_EQ(a.Interval, b.Interval);
  EXPECT_EQ(a.Strategy, b.Strategy);
  EXPECT_EQ(std::signbit(a.Threshold), std::signbit(b.Threshold));
  EXPECT_EQ(a.Threshold, b.Threshold);
  EXPECT_EQ(a.Candles, b.Candles);
  EXPECT_EQ(a.Trades, b.Trades);
  EXPECT_EQ(a.Wins, b.Wins);
  EXPECT_EQ(a.Losses, b.Losses);
  EXPECT_EQ(std::signbit(a.RealizedROI), std::signbit(b.RealizedROI));
  EXPECT_EQ(a.RealizedROI, b.RealizedROI);
  EXPECT_EQ(std::isnan(a.MaxDrawdownPct), std::isnan(b.MaxDrawdownPct));
  if (!std::isnan(a.MaxDrawdownPct)) {
    EXPECT_EQ(a.MaxDrawdownPct, b.MaxDrawdownPct);
  }
  EXPECT_EQ(a.IsError, b.IsError);
}

// When the fast scanner takes a line, the general reader must accept it and give the identical
// record. For every case, parseResultLine must give the general reader's reason, and its record
// when there is none. So a declined line only costs time, never a different result.
TEST(ReportScan, TheFastPathReadsExactlyWhatTheJSONReaderReads) {
  const std::string good = resultLine("BTC-USDT-SWAP", "1h", "strategy1_baseline", "0.1", 7, 3,
                                      "-12.345", "2026-12-17T09:00:00Z", "host-1");
  const auto replace = [&](const std::string& from, const std::string& to) {
    return replaced(good, from, to);
  };
  struct Case {
    std::string line;
    bool fast;  // the fast path takes it
  } cases[] = {
      {good, true},
      {replace("-12.345", "1e-3"), true},
      {replace("-12.345", "-0"), true},
      {replace("-12.345", "-0.0"), true},
      {replace("\"threshold\":0.1", "\"threshold\":-0"), true},
      {replace("\"threshold\":0.1", "\"threshold\":-0.0"), true},
      {replace("\"threshold\":0.1", "\"threshold\":-0e0"), true},
      {replace("\"threshold\":0.1", "\"threshold\":123456789012345678901234567890"), true},
      {replace("\"threshold\":0.1", "\"threshold\":5E-1"), true},
      {replace("\"wins\":3", "\"wins\":3.0"), false},      // the reader refuses a float count
      {replace("\"wins\":3", "\"wins\":-0"), false},
      {replace("\"wins\":3", "\"wins\":03"), false},       // not JSON
      {replace("-12.345", "1e999"), false},                // not finite
      {replace("-12.345", "2e12"), false},                 // beyond the largest ROI
      {replace("-12.345", ".5"), false},
      {replace("-12.345", "1."), false},
      {replace("BTC-USDT", "BTC\\u002dUSDT"), false},      // an escape
      {replace("BTC-USDT", "BTC\xc3\xa9USDT"), false},     // UTF-8: the reader checks it
      {replace("BTC-USDT", "BTC\xff" "USDT"), false},
      {good + " ", false},
      {good + "\r", false},
      {replace("\"candles\":300", "\"candles\":300,\"extra\":1"), false},
      {errorLine("A-USDT-SWAP", "1h", "boom"), false},
      {replace("\"max_drawdown_pct\":0", "\"max_drawdown_pct\":null"), false},
      {replace("\"max_drawdown_pct\":0", "\"max_drawdown_pct\":17.25"), true},
      {replace("\"max_drawdown_pct\":0", "\"max_drawdown_pct\":1e-2"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ResultLine fast;
    ResultLine general;
    EXPECT_EQ(scanResultLine(c.line, &fast), c.fast);
    const std::string err = parseResultLineJSON(c.line, &general);
    if (c.fast) {
      EXPECT_EQ(err, "");
      expectSameLine(fast, general);
    }
    // These checks show the general reader really reads the drawdown: 17.25 is kept, and null
    // becomes NaN rather than 0.
    if (c.line.find("17.25") != std::string::npos) {
      EXPECT_EQ(general.MaxDrawdownPct, 17.25);
    }
    if (c.line.find(":null") != std::string::npos) {
      EXPECT_TRUE(std::isnan(general.MaxDrawdownPct));
    }
    ResultLine both;
    // parseResultLine runs on every case, declined ones too, so its fallback is checked against
    // the general reader itself.
    EXPECT_EQ(parseResultLine(c.line, &both), err);
    if (err.empty()) expectSameLine(both, general);
  }
}

// Equal by value and by sign, so a -0.0 read as 0 fails.
void expectSameNumber(double a, double b) {
  EXPECT_EQ(std::signbit(a), std::signbit(b));
  EXPECT_EQ(a, b);
}

// Every value field and all three presence flags are compared, so one path cannot keep a member
// that the other drops.
void expectSameTrade(const TradeLine& a, const TradeLine& b) {
  EXPECT_EQ(a.InstID, b.InstID);
  EXPECT_EQ(a.Interval, b.Interval);
  EXPECT_EQ(a.Strategy, b.Strategy);
  expectSameNumber(a.Threshold, b.Threshold);
  EXPECT_EQ(a.Side, b.Side);
  expectSameNumber(a.RealizedROI, b.RealizedROI);
  EXPECT_EQ(a.ExitReason, b.ExitReason);
  EXPECT_EQ(a.HasSectionFields, b.HasSectionFields);
  EXPECT_EQ(a.HasChartFields, b.HasChartFields);
  EXPECT_EQ(a.HasWindowFields, b.HasWindowFields);
  EXPECT_EQ(a.EntryTime, b.EntryTime);
  EXPECT_EQ(a.ExitTime, b.ExitTime);
  EXPECT_EQ(a.HoldBars, b.HoldBars);
  EXPECT_EQ(a.ExitIndex, b.ExitIndex);
  expectSameNumber(a.MFE, b.MFE);
  expectSameNumber(a.MAE, b.MAE);
  expectSameNumber(a.EntryPrice, b.EntryPrice);
  expectSameNumber(a.ExitPrice, b.ExitPrice);
  expectSameNumber(a.EntryRSI, b.EntryRSI);
  expectSameNumber(a.EntryHist, b.EntryHist);
}

TEST(ReportScan, TheFastPathReadsTradeLinesExactlyAsTheJSONReaderDoes) {
  // A line of a trades file as the sweep writes it.
  const std::string good =
      R"({"run_at":"2026-12-17T09:00:00Z","host":"host-1","provider":"okx_public",)"
      R"("inst_id":"BTC-USDT-SWAP","interval":"1h","strategy":"strategy1_baseline",)"
      R"("threshold":0.1,"side":"SHORT","entry_time":1765962000000,)"
      R"("exit_time":1765972800000,"entry_index":40,"exit_index":43,"hold_bars":3,)"
      R"("entry_price":97123.4,"exit_price":96011.25,"entry_rsi":71.25,)"
      R"("entry_hist":-0.000123,"entry_hist_slope":0.5,"confidence":0.6,)"
      R"("mfe_roi_pct":12.5,"mae_roi_pct":-3.75,"realized_roi_pct":11.45,"tp_hits":1,)"
      R"("exit_reason":"take_profit"})";
  const auto replace = [&](const std::string& from, const std::string& to) {
    return replaced(good, from, to);
  };
  // 9007199254740993 is 2^53 + 1, which no double holds, so the fast path must round it to the
  // same neighbour the reader picks. 9223372036854775808 is one past INT64_MAX, so that entry time
  // cannot be held.
  struct Case {
    std::string line;
    bool fast;  // the fast path takes it
  } cases[] = {
      {good, true},
      {replace("11.45", "1e-3"), true},
      {replace("11.45", "-0"), true},    // a whole -0 is 0 to the reader
      {replace("11.45", "-0.0"), true},  // a float -0 stays -0
      {replace("\"threshold\":0.1", "\"threshold\":-0.0"), true},
      {replace("\"threshold\":0.1", "\"threshold\":123456789012345678901234567890"), true},
      {replace("97123.4", "9007199254740993"), true},  // rounds as the reader does
      {replace("\"entry_time\":1765962000000", "\"entry_time\":-5"), true},
      {replace("\"entry_time\":1765962000000", "\"entry_time\":-0"), true},
      {replace("\"entry_index\":40", "\"entry_index\":4.5"), true},  // not read
      {replace("\"exit_index\":43", "\"exit_index\":-1"), false},    // no window
      {replace("\"hold_bars\":3", "\"hold_bars\":3.0"), false},      // no section
      {replace("\"entry_time\":1765962000000", "\"entry_time\":1e12"), false},
      {replace("\"entry_time\":1765962000000", "\"entry_time\":9223372036854775808"), false},
      {replace("\"mfe_roi_pct\":12.5", "\"mfe_roi_pct\":2e12"), false},  // beyond any ROI
      {replace("11.45", "2e12"), false},                                 // not a record
      {replace("11.45", "1e999"), false},
      {replace("\"entry_rsi\":71.25", "\"entry_rsi\":null"), false},  // no chart
      {replace("\"entry_rsi\":71.25,", ""), false},                   // a missing member
      {replace("\"threshold\":0.1,", ""), false},
      {replace("\"tp_hits\":1,", "\"tp_hits\":1,\"extra\":1,"), false},  // an extra member
      {"{\"side\":\"SHORT\"," + replace("\"side\":\"SHORT\",", "").substr(1), false},  // order
      {replace("take_profit", "take\\u005fprofit"), false},  // an escape
      {replace("host-1", "host\\\\1"), false},
      {replace("BTC-USDT", "BTC\xc3\xa9USDT"), false},  // UTF-8: the reader checks it
      {replace("11.45", "11.45 "), false},
      {good + "\r", false},
      {replace("\"side\":\"SHORT\"", "\"side\":1"), false},  // not a record
      {good.substr(0, good.size() - 1), false},             // cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TradeLine fast;
    TradeLine general;
    EXPECT_EQ(scanTradeLine(c.line, &fast), c.fast);
    const std::string err = parseTradeLineJSON(c.line, &general);
    if (c.fast) {
      EXPECT_EQ(err, "");
      expectSameTrade(fast, general);
    }
    // The same line object for every line, as the reader of a file reuses it.
    static TradeLine both;
    // Because this record persists across cases, a member or flag set by one line and not cleared
    // by the next shows up as a mismatch with the fresh general record.
    EXPECT_EQ(parseTradeLine(c.line, &both), err);
    if (err.empty()) expectSameTrade(both, general);
  }
  // The sweep's line read in full, against the values written.
  TradeLine t;
  // Besides matching the general reader, the fast path is checked against the values written in
  // the line.
  ASSERT_TRUE(scanTradeLine(good, &t));
  EXPECT_EQ(t.Side, "SHORT");
  EXPECT_EQ(t.EntryTime, 1765962000000);
  EXPECT_EQ(t.ExitIndex, 43);
  EXPECT_EQ(t.HoldBars, 3);
  EXPECT_EQ(t.EntryHist, -0.000123);
  EXPECT_EQ(t.RealizedROI, 11.45);
  EXPECT_TRUE(t.HasSectionFields && t.HasChartFields && t.HasWindowFields);
}

// A trade line whose realized ROI, entry price and entry time are written
// as given.
std::string tradeWithNumbers(const std::string& roi, const std::string& price,
                             const std::string& time) {
  // Every other number is fixed, so only the three given texts vary; each goes in raw.
  return R"({"run_at":"2026-12-17T09:00:00Z","host":"h","provider":"okx_public",)"
         R"("inst_id":"BTC-USDT-SWAP","interval":"1h","strategy":"strategy1_baseline",)"
         R"("threshold":0.1,"side":"LONG","entry_time":)" +
         time + R"(,"exit_time":1765972800000,"entry_index":40,"exit_index":43,)"
                R"("hold_bars":3,"entry_price":)" +
         price + R"(,"exit_price":1,"entry_rsi":1,"entry_hist":1,"entry_hist_slope":1,)"
                 R"("confidence":1,"mfe_roi_pct":1,"mae_roi_pct":1,"realized_roi_pct":)" +
         roi + R"(,"tp_hits":1,"exit_reason":"take_profit"})";
}

TEST(ReportScan, NumbersAreTheNearestDoubles) {
  // Decimals of up to 15 digits take a short way (the digits over a power
  // of ten); longer ones and exponents take the full conversion. Both give
  // the double nearest to the decimal, as the compiler rounds a literal.
  const struct {
    std::string text;
    double value;
  } decimals[] = {
      {"0.1", 0.1},
      {"-12.345", -12.345},
      {"0.0012", 0.0012},
      {"97123.4", 97123.4},
      {"999999999999.999", 999999999999.999},     // 15 digits
      {"0.00000000000001", 0.00000000000001},     // 15 digits, 14 after the point
      {"0.000000000000001", 0.000000000000001},   // 16: the full conversion
      {"1234567890.1234567", 1234567890.1234567},  // 17
      {"-0.0", -0.0},
      {"0", 0.0},
      {"1e-3", 1e-3},
  };
  // Each text serves as both ROI and entry price, and -0.0 must keep its sign bit in the ROI.
  // 999999999999.999 and 0.00000000000001 sit at the 15-digit edge of the short way; the next two
  // are just past it.
  for (const auto& d : decimals) {
    SCOPED_TRACE(d.text);
    TradeLine t;
    ASSERT_TRUE(scanTradeLine(tradeWithNumbers(d.text, d.text, "1"), &t));
    EXPECT_EQ(t.RealizedROI, d.value);
    EXPECT_EQ(std::signbit(t.RealizedROI), std::signbit(d.value));
    EXPECT_EQ(t.EntryPrice, d.value);
  }
  // Whole numbers: the short way up to 15 digits, then the full one, to
  // the int64 limits.
  const struct {
    std::string text;
    int64_t value;
  } wholes[] = {
      {"0", 0},
      {"-0", 0},
      {"999999999999999", 999999999999999},
      {"1000000000000000", 1000000000000000},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
  };
  // A whole -0 gives the time 0. -9223372036854775808 must be read even though its digits, taken
  // as positive, are one past INT64_MAX.
  for (const auto& w : wholes) {
    SCOPED_TRACE(w.text);
    TradeLine t;
    ASSERT_TRUE(scanTradeLine(tradeWithNumbers("1", "1", w.text), &t));
    EXPECT_EQ(t.EntryTime, w.value);
  }
  // Many decimals of 1 to 17 digits with the point anywhere, against the
  // general reader (a fixed seed: the same decimals every run).
  std::mt19937_64 rng(7);
  for (int i = 0; i < 5000; i++) {
    // n runs from 1 to 17 digits, reaching past the 15-digit short way.
    const int n = 1 + static_cast<int>(rng() % 17);
    std::string digits;
    for (int k = 0; k < n; k++) digits += static_cast<char>('0' + rng() % 10);
    while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
    // point runs from 0 to the digit count. 0 gives a 0. prefix, the count gives a whole number,
    // and otherwise digits 12345 with point 2 give 12.345.
    const size_t point = rng() % (digits.size() + 1);
    std::string text = point == 0 ? "0." + digits
                       : point == digits.size() ? digits
                                                : digits.substr(0, point) + "." + digits.substr(point);
    // Half the texts are negated.
    if (rng() % 2 == 0) text = "-" + text;
    const std::string line = tradeWithNumbers("1", text, "1");
    TradeLine fast;
    TradeLine general;
    // ASSERT stops at the first disagreement and prints the text that caused it.
    ASSERT_TRUE(scanTradeLine(line, &fast)) << text;
    ASSERT_EQ(parseTradeLineJSON(line, &general), "") << text;
    // Only the value is compared here, not the sign bit.
    ASSERT_EQ(fast.EntryPrice, general.EntryPrice) << text;
  }
}

}  // namespace
}  // namespace corvane
