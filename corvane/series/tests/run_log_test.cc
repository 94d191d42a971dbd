// The key=value lines of a run's log: quoting, the wall-clock time of every
// line, the 5 % steps, the progress line's figures (the time left of a
// resumed run), and the timer that writes a line while nothing completes.

#include "run_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <regex>
#include <string>
#include <vector>

namespace corvane {
namespace {

std::string textOf(const FixedText& t) { return std::string(t.buf, t.len); }

// A line with its time checked for its form and taken out.
std::string withoutTime(const std::string& line) {
  static const std::regex kTime(R"(^(event=\w+) time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z( |$))");
  std::smatch m;
  if (!std::regex_search(line, m, kTime)) return "no time in: " + line;
  return m[1].str() + m[2].str() + m.suffix().str();
}

// Worked out with Python's datetime in UTC.
TEST(RunLog, UtcTime) {
  struct Case {
    int64_t ms;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1797557233497, "2026-12-18T01:27:13.497Z"},
      {1709251199999, "2024-02-29T23:59:59.999Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {4102444800000, "2100-01-01T00:00:00.000Z"},
  };
  for (const Case& c : cases) {
    FixedText t;
    appendUtcTime(t, c.ms);
    EXPECT_EQ(textOf(t), c.want) << c.ms;
  }
  FixedText head;
  appendEventHead(head, "end", 1797539355278);
  EXPECT_EQ(textOf(head), "event=end time=2026-12-17T20:29:15.278Z");
}

TEST(RunLog, ValuesAreQuotedOnlyWhenTheyMustBe) {
  struct Case {
    std::string in;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"BTC-USDT-SWAP", "BTC-USDT-SWAP"},
           {"2026-12-17T01:02:03+08:00", "2026-12-17T01:02:03+08:00"},
           {"", "\"\""},
           {"okx code=51001 msg=Instrument ID does not exist",
            "\"okx code=51001 msg=Instrument ID does not exist\""},
           {"a=b", "\"a=b\""},
           {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
           {"two\nlines\r\tand\x01", "\"two\\nlines\\r\\tand\\u0001\""},
           {"caf\xc3\xa9", "caf\xc3\xa9"},
       }) {
    EXPECT_EQ(logValue(c.in), c.want) << c.in;
  }
}

TEST(RunLog, NumbersWithoutTheLibrary) {
  FixedText t;
  appendInt(t, 0);
  appendText(t, " ");
  appendInt(t, INT64_MIN);
  appendText(t, " ");
  appendInt(t, INT64_MAX);
  appendText(t, " ");
  appendMillisAsSeconds(t, 1797469323045);
  appendText(t, " ");
  appendMillisAsSeconds(t, -500);
  appendText(t, " ");
  appendTenthsOfSeconds(t, 61999);
  EXPECT_EQ(textOf(t),
            "0 -9223372036854775808 9223372036854775807 1797469323.045 -0.500 61.9");

  FixedText full;
  appendText(full, std::string(FixedText::kCapacity - 2, 'x'));
  appendText(full, "abc");
  EXPECT_EQ(full.len, FixedText::kCapacity);
  EXPECT_TRUE(full.overflowed);
}

TEST(RunLog, OneProgressLinePerFivePercent) {
  auto stepsOf = [](int64_t total) {
    std::vector<int64_t> at;
    for (int64_t done = 1; done <= total; done++) {
      if (passesProgressStep(done, total)) at.push_back(done);
    }
    return at;
  };
  // 5 % of 140 series is 7: a line every 7 series.
  std::vector<int64_t> want;
  for (int64_t d = 7; d <= 140; d += 7) want.push_back(d);
  EXPECT_EQ(stepsOf(140), want);
  // 35 series: 5 % is 1.75, a line at 2, 4, 6, 7, 9, ... 35 (20 in all).
  const std::vector<int64_t> at35 = stepsOf(35);
  EXPECT_EQ(at35.size(), 20u);
  EXPECT_EQ(std::vector<int64_t>(at35.begin(), at35.begin() + 4),
            (std::vector<int64_t>{2, 4, 6, 7}));
  EXPECT_EQ(at35.back(), 35);
  // Fewer series than steps: a line for each.
  EXPECT_EQ(stepsOf(7), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_FALSE(passesProgressStep(0, 0));
  EXPECT_FALSE(passesProgressStep(8, 7));
}

TEST(RunLog, ProgressLineFigures) {
  struct Case {
    const char* name;
    int64_t done, resumed, taken;
    const char* want;
  } cases[] = {
      // 12 s since the run's start, 10 s of them since the sweep's: 2 s a
      // series, 15 left, 30 s.
      {"fresh", 5, 0, 0,
       "series_done=5 series=20 percent=25 failed=2 requests=9 elapsed_s=12.0 left_s=30"},
      {"none done", 0, 0, 0,
       "series_done=0 series=20 percent=0 failed=2 requests=9 elapsed_s=12.0"},
      // Resumed with 8 series archived, all taken: 2 downloaded in 10 s,
      // 10 left to download, 50 s.
      {"resumed", 10, 8, 8,
       "series_done=10 series=20 percent=50 failed=2 requests=9 elapsed_s=12.0 left_s=50"},
      // 3 of 8 taken so far, 4 done: 1 downloaded, 20 - 4 - 5 = 11 left.
      {"resumed, archive interleaved", 4, 8, 3,
       "series_done=4 series=20 percent=20 failed=2 requests=9 elapsed_s=12.0 left_s=110"},
      // Only archived series so far: no pace yet.
      {"only taken", 6, 8, 6,
       "series_done=6 series=20 percent=30 failed=2 requests=9 elapsed_s=12.0"},
  };
  for (const Case& c : cases) {
    RunFigures f;
    f.series = 20;
    f.seriesDone = c.done;
    f.failed = 2;
    f.requests.sent = 9;
    f.resumed = c.resumed;
    f.resumedTaken = c.taken;
    FixedText t;
    progressLine(t, f, 1797557233497, 112000, 100000, 102000);
    EXPECT_EQ(textOf(t), std::string("event=progress time=2026-12-18T01:27:13.497Z ") + c.want)
        << c.name;
  }
}

// The timer writes a line whenever its interval passes without one, while
// no series completes (a request that hangs).
TEST(RunLog, TimerShowsAStall) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  RunFigures f;
  f.series = 7;
  RunLog log;
  log.on = true;
  log.fd = fds[1];
  log.figures = &f;
  log.startMs = monotonicMillis();
  startProgressTimer(log, std::chrono::milliseconds(20));
  std::string got;
  char buf[4096];
  while (std::count(got.begin(), got.end(), '\n') < 3) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  stopProgressTimer(log);
  close(fds[1]);
  while (true) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  const std::string stalled = "event=progress series_done=0 series=7 percent=0 failed=0 ";
  size_t pos = 0;
  while (pos < got.size()) {
    const size_t end = got.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = withoutTime(got.substr(pos, end - pos));
    EXPECT_EQ(line.compare(0, stalled.size(), stalled), 0) << line;
    pos = end + 1;
  }
}

TEST(RunLog, FailedSeriesLine) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  RunFigures f;
  f.series = 140;
  f.seriesDone = 3;  // no 5 % step
  RunLog log;
  log.on = true;
  log.fd = fds[1];
  log.figures = &f;
  logSeriesCommitted(log, "ETH-USDT-SWAP", "1h", "http 500: \"down\"");
  logSeriesCommitted(log, "ETH-USDT-SWAP", "2h", "");
  log.on = false;
  logSeriesCommitted(log, "ETH-USDT-SWAP", "1m", "off");
  close(fds[1]);
  char buf[4096];
  const ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(withoutTime(std::string(buf, static_cast<size_t>(n))),
            "event=series_failed symbol=ETH-USDT-SWAP interval=1h error=\"http 500: \\\"down\\\"\"\n");
}

}  // namespace
}  // namespace corvane
