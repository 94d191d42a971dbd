// Tests of the output records: their exact bytes, the refusal of
// non-finite numbers, and the line writer on a real file and on a full
// device.

#include "records.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

namespace corvane {
namespace {

// A successful result row. Host holds "&" to show escaping inside a record, and MaxDrawdown is
// -0.0 to show that "-0" survives encoding.
Row resultRow() {
  Row r;
  r.RunAt = "2024-05-01T12:00:00+08:00";
  r.Host = "box&1";
  r.Provider = "okx_public";
  r.InstID = "BTC-USDT-SWAP";
  r.Interval = "1h";
  r.Strategy = "strategy1_refined";
  r.Threshold = 0.1;
  r.Candles = 300;
  // Positional initialisation: by the expected text these map to trades, wins, losses, win_rate,
  // realized_roi_pct and max_drawdown_pct, in that order.
  r.Metrics = Metrics{3, 2, 1, 66.67, 12.5, -0.0};
  return r;
}

// The exact bytes: keys in a fixed order, no spaces, threshold 0.1 in shortest form, and no
// "error" key when Error is empty.
const char kResultRowJSON[] =
    "{\"run_at\":\"2024-05-01T12:00:00+08:00\",\"host\":\"box\\u00261\","
    "\"provider\":\"okx_public\",\"inst_id\":\"BTC-USDT-SWAP\",\"interval\":\"1h\","
    "\"strategy\":\"strategy1_refined\",\"threshold\":0.1,\"candles\":300,"
    "\"metrics\":{\"trades\":3,\"wins\":2,\"losses\":1,\"win_rate\":66.67,"
    "\"realized_roi_pct\":12.5,\"max_drawdown_pct\":-0}}";

// A failed row sets only the identifying fields and Error, leaving everything else at its default.
Row errorRow() {
  Row r;
  r.RunAt = "2024-05-01T04:00:00Z";
  r.Host = "box";
  r.Provider = "okx_public";
  r.InstID = "ETH-USDT-SWAP";
  r.Interval = "2h";
  r.Error = "http 502 <html>";
  return r;
}

// Defaults still encode: strategy as "", numbers as 0, and the metrics object in full. The "error"
// key comes last, with < and > escaped.
const char kErrorRowJSON[] =
    "{\"run_at\":\"2024-05-01T04:00:00Z\",\"host\":\"box\",\"provider\":\"okx_public\","
    "\"inst_id\":\"ETH-USDT-SWAP\",\"interval\":\"2h\",\"strategy\":\"\",\"threshold\":0,"
    "\"candles\":0,\"metrics\":{\"trades\":0,\"wins\":0,\"losses\":0,\"win_rate\":0,"
    "\"realized_roi_pct\":0,\"max_drawdown_pct\":0},\"error\":\"http 502 \\u003chtml\\u003e\"}";

// A trade whose tiny prices and slope exercise exponent form, such as 5e-7 and 1e-10, and whose
// MAE is negative zero.
Trade sampleTrade() {
  Trade t;
  t.RunAt = "2024-05-01T12:00:00+08:00";
  t.Host = "box";
  t.Provider = "okx_public";
  t.InstID = "PEPE-USDT-SWAP";
  t.Interval = "5m";
  t.Strategy = "strategy2_baseline";
  t.Threshold = 0.05;
  t.Side = "short";
  t.EntryTime = 1714536000000;
  t.ExitTime = 1714539600000;
  t.EntryIndex = 81;
  t.ExitIndex = 93;
  t.HoldBars = 12;
  t.EntryPrice = 5e-7;
  t.ExitPrice = 4.9e-7;
  t.EntryRSI = 71.25;
  t.EntryHist = -0.5;
  t.EntrySlope = 1e-10;
  t.Confidence = 0.4;
  t.MFE = 12.5;
  t.MAE = -0.0;
  t.RealizedROI = 10.2;
  t.TPHits = 2;
  t.ExitReason = "take_profit";
  return t;
}

// Field names differ from keys: EntrySlope is written as entry_hist_slope, MFE as mfe_roi_pct and
// MAE as mae_roi_pct.
const char kTradeJSON[] =
    "{\"run_at\":\"2024-05-01T12:00:00+08:00\",\"host\":\"box\",\"provider\":\"okx_public\","
    "\"inst_id\":\"PEPE-USDT-SWAP\",\"interval\":\"5m\",\"strategy\":\"strategy2_baseline\","
    "\"threshold\":0.05,\"side\":\"short\",\"entry_time\":1714536000000,"
    "\"exit_time\":1714539600000,\"entry_index\":81,\"exit_index\":93,\"hold_bars\":12,"
    "\"entry_price\":5e-7,\"exit_price\":4.9e-7,\"entry_rsi\":71.25,\"entry_hist\":-0.5,"
    "\"entry_hist_slope\":1e-10,\"confidence\":0.4,\"mfe_roi_pct\":12.5,\"mae_roi_pct\":-0,"
    "\"realized_roi_pct\":10.2,\"tp_hits\":2,\"exit_reason\":\"take_profit\"}";

TEST(RecordsTest, ResultRowHasNoErrorKey) {
  std::string out;
  ASSERT_TRUE(encodeRow(resultRow(), &out));
  EXPECT_EQ(out, kResultRowJSON);
}

TEST(RecordsTest, ErrorRowEndsWithErrorKey) {
  std::string out;
  ASSERT_TRUE(encodeRow(errorRow(), &out));
  EXPECT_EQ(out, kErrorRowJSON);
}

TEST(RecordsTest, TradeEncodesEveryFieldInOrder) {
  std::string out;
  ASSERT_TRUE(encodeTrade(sampleTrade(), &out));
  EXPECT_EQ(out, kTradeJSON);
}

// The summary alone is pretty-printed: two-space indent, ": " between key and value, one key per
// line, and no trailing newline.
TEST(RecordsTest, SummaryIsIndented) {
  Summary s;
  s.RunAt = "2024-05-01T12:00:00+08:00";
  s.Host = "box";
  s.Shard = 1;
  s.Shards = 4;
  s.Symbols = 12;
  s.Combos = 240;
  s.Failed = 2;
  s.Trades = 30;
  s.Wins = 18;
  s.Losses = 12;
  s.RealizedROI = 45.67;
  s.Output = "out/sweep.jsonl";
  EXPECT_EQ(encodeSummary(s),
            "{\n"
            "  \"run_at\": \"2024-05-01T12:00:00+08:00\",\n"
            "  \"host\": \"box\",\n"
            "  \"shard\": 1,\n"
            "  \"shards\": 4,\n"
            "  \"symbols\": 12,\n"
            "  \"combos\": 240,\n"
            "  \"failed\": 2,\n"
            "  \"trades\": 30,\n"
            "  \"wins\": 18,\n"
            "  \"losses\": 12,\n"
            "  \"realized_roi_pct\": 45.67,\n"
            "  \"output\": \"out/sweep.jsonl\"\n"
            "}");
}

// One non-finite number anywhere fails the whole record. encodeRow and encodeTrade report it by
// returning false, while encodeSummary returns an empty string.
TEST(RecordsTest, NonFiniteNumberFailsTheWholeRecord) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  std::string out;

  Row row = resultRow();
  row.Metrics.WinRate = nan;
  EXPECT_FALSE(encodeRow(row, &out));
  row = resultRow();
  row.Threshold = -inf;
  EXPECT_FALSE(encodeRow(row, &out));

  Trade trade = sampleTrade();
  trade.MAE = inf;
  EXPECT_FALSE(encodeTrade(trade, &out));

  Summary s;
  s.RealizedROI = nan;
  EXPECT_EQ(encodeSummary(s), "");
}

// Reads the whole file as raw bytes so that newlines are compared exactly.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// A fresh temporary file, removed when the test ends.
struct TempFile {
  std::string path;
  // mkstemp creates a file with a unique name, and its descriptor is closed at once so that each
  // test reopens it with its own flags.
  TempFile() {
    std::string pattern = ::testing::TempDir() + "records_test_XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    EXPECT_GE(fd, 0);
    ::close(fd);
    path = pattern;
  }
  // Removes the file even when a test fails partway.
  ~TempFile() { ::unlink(path.c_str()); }
};

// writeRecord encodes the record and writes it as one line ending in "\n". A record that cannot be
// encoded returns false, adds one to skipped, leaves err empty and writes nothing, and writing
// carries on afterwards.
TEST(LineWriterTest, WritesCompleteLinesAndSkipsUnencodableRecords) {
  TempFile file;
  LineWriter w;
  w.fd = ::open(file.path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(w.fd, 0);
  w.path = file.path;

  Row bad = resultRow();
  bad.Metrics.MaxDrawdown = std::nan("");
  Trade badTrade = sampleTrade();
  badTrade.MFE = std::numeric_limits<double>::infinity();

  EXPECT_TRUE(writeRecord(w, resultRow()));
  // The NaN drawdown makes this record unencodable, a skip rather than a file error.
  EXPECT_FALSE(writeRecord(w, bad));
  EXPECT_EQ(w.err, "");
  EXPECT_EQ(w.skipped, 1);
  EXPECT_TRUE(writeRecord(w, errorRow()));
  EXPECT_FALSE(writeRecord(w, badTrade));
  EXPECT_TRUE(writeRecord(w, sampleTrade()));
  EXPECT_TRUE(writeLine(w, "plain"));
  ::close(w.fd);

  // Only the four good lines reach the file, in order, each with its newline; the two skipped
  // records leave no trace.
  EXPECT_EQ(readFile(file.path), std::string(kResultRowJSON) + "\n" + kErrorRowJSON + "\n" +
                                     kTradeJSON + "\n" + "plain\n");
  EXPECT_EQ(w.err, "");
  EXPECT_EQ(w.skipped, 2);
}

// Writing to /dev/full fails with ENOSPC. err then holds "write <path>: <reason>" and keeps that
// first message, and every later write returns false.
TEST(LineWriterTest, FullDeviceErrorSticks) {
  LineWriter w;
  w.fd = ::open("/dev/full", O_WRONLY);
  // Skipped rather than failed on systems that lack the device.
  if (w.fd < 0) GTEST_SKIP() << "no /dev/full";
  w.path = "/dev/full";

  EXPECT_FALSE(writeRecord(w, resultRow()));
  EXPECT_EQ(w.err, "write /dev/full: no space left on device");

  // An unencodable record is still counted once the file has failed.
  Row bad = resultRow();
  bad.Threshold = std::nan("");
  EXPECT_FALSE(writeRecord(w, bad));
  EXPECT_FALSE(writeRecord(w, sampleTrade()));
  EXPECT_FALSE(writeLine(w, "x"));
  EXPECT_EQ(w.err, "write /dev/full: no space left on device");
  // Only the unencodable record counts as skipped; a good record refused after the failure does
  // not.
  EXPECT_EQ(w.skipped, 1);
  ::close(w.fd);
}

// A read-only descriptor makes the first write fail with EBADF, which sets err.
TEST(LineWriterTest, NothingReachesTheFileAfterTheFirstFailure) {
  TempFile file;
  LineWriter w;
  w.path = file.path;
  w.fd = ::open(file.path.c_str(), O_RDONLY);
  ASSERT_GE(w.fd, 0);
  EXPECT_FALSE(writeRecord(w, resultRow()));
  EXPECT_EQ(w.err, "write " + file.path + ": bad file descriptor");
  ::close(w.fd);

  // Even with a descriptor that could now be written, the writer refuses.
  w.fd = ::open(file.path.c_str(), O_WRONLY);
  ASSERT_GE(w.fd, 0);
  EXPECT_FALSE(writeRecord(w, resultRow()));
  EXPECT_FALSE(writeRecord(w, sampleTrade()));
  EXPECT_FALSE(writeLine(w, "x"));
  ::close(w.fd);
  // An empty file proves that the writer refused every write once err was set, even on the
  // writable descriptor.
  EXPECT_EQ(readFile(file.path), "");
  EXPECT_EQ(w.err, "write " + file.path + ": bad file descriptor");
}

}  // namespace
}  // namespace corvane
