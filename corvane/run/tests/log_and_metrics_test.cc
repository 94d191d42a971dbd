// The settings of the log and the metrics file, the rule of a good run, the
// metrics file's text, the times it never lets go back, and the file of a
// run in progress.

#include "log_and_metrics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace corvane {
namespace {

// parseLogAndMetricsSettings takes the three environment values as C strings (progress mode,
// metrics path, failed-series percentage), where null means unset.
TEST(LogAndMetrics, Settings) {
  struct Case {
    const char* progress;
    const char* metrics;
    const char* pct;
    bool lines;
    std::string path;
    double maxPct;
    std::string err;
  };
  // Progress accepts exactly "lines"; case and a trailing space matter. The percentage defaults to
  // 10; empty keeps 10, "0" is allowed, and a negative value or a trailing point is refused.
  for (const Case& c : std::vector<Case>{
           {nullptr, nullptr, nullptr, false, "", 10, ""},
           {"", "", "junk", false, "", 10, ""},  // the limit counts with a metrics file only
           {"lines", nullptr, nullptr, true, "", 10, ""},
           {"Lines", nullptr, nullptr, false, "", 10,
            "invalid CORVANE_PROGRESS \"Lines\": want lines, or unset"},
           {"lines ", nullptr, nullptr, false, "", 10,
            "invalid CORVANE_PROGRESS \"lines \": want lines, or unset"},
           {"1", nullptr, nullptr, false, "", 10,
            "invalid CORVANE_PROGRESS \"1\": want lines, or unset"},
           {nullptr, "/m/c.prom", nullptr, false, "/m/c.prom", 10, ""},
           {nullptr, "c.prom", "", false, "c.prom", 10, ""},
           {nullptr, "c.prom", "2.5", false, "c.prom", 2.5, ""},
           {nullptr, "c.prom", "0", false, "c.prom", 0, ""},
           {nullptr, "c.prom", "-1", false, "c.prom", 10,
            "invalid CORVANE_MAX_FAILED_PCT \"-1\": want a percentage of the series, for example "
            "10 or 2.5"},
           {nullptr, "c.prom", "1.", false, "c.prom", 10,
            "invalid CORVANE_MAX_FAILED_PCT \"1.\": want a percentage of the series, for example "
            "10 or 2.5"},
       }) {
    const LogAndMetricsSettings s = parseLogAndMetricsSettings(c.progress, c.metrics, c.pct);
    // Null arguments print as "-" in the failure label.
    const std::string name = std::string(c.progress ? c.progress : "-") + "|" +
                             (c.metrics ? c.metrics : "-") + "|" + (c.pct ? c.pct : "-");
    EXPECT_EQ(s.err, c.err) << name;
    // On an error only the message is checked, so the other fields' values after a refusal are not
    // fixed by this test.
    if (!c.err.empty()) continue;
    EXPECT_EQ(s.lines, c.lines) << name;
    EXPECT_EQ(s.metricsPath, c.path) << name;
    EXPECT_EQ(s.maxFailedPct, c.maxPct) << name;
  }
}

// The rule of deploy/check-shard.sh: more failed series than the limit's
// percentage of the series fails the shard; exactly the limit passes.
TEST(LogAndMetrics, GoodRun) {
  struct Case {
    int64_t status, failed, series;
    double pct;
    bool good;
  };
  // Worked limits: 3/35 is about 8.6% and passes at 10, while 4/35 is about 11.4% and fails. Zero
  // series passes without dividing by zero. A limit of 0 fails on any failed series. Any nonzero
  // exit status fails, whatever the counts.
  for (const Case& c : std::vector<Case>{
           {0, 0, 35, 10, true},
           {0, 3, 35, 10, true},    // 8.6 %
           {0, 4, 35, 10, false},   // 11.4 %
           {0, 7, 70, 10, true},    // exactly 10 %
           {0, 1, 35, 0, false},
           {0, 35, 35, 100, true},
           {0, 0, 0, 10, true},     // a shard with no symbols
           {0, 1, 40, 2.5, true},   // exactly 2.5 %
           {1, 0, 35, 10, false},
           {143, 0, 35, 10, false},
       }) {
    EXPECT_EQ(goodRun(c.status, c.failed, c.series, c.pct), c.good)
        << c.status << " " << c.failed << "/" << c.series << " " << c.pct;
  }
}

// lastSuccessIn returns the sample's value as the text written ("1.7e9" stays "1.7e9"), or "" when
// it is absent or not a finite number. The metric name must match exactly, labels are optional,
// and a final newline is not needed.
TEST(LogAndMetrics, LastSuccessCarriedFromThePreviousFile) {
  struct Case {
    std::string text;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"# HELP corvane_last_success_timestamp_seconds x\n"
            "# TYPE corvane_last_success_timestamp_seconds gauge\n"
            "corvane_last_success_timestamp_seconds{shard=\"0\",shards=\"1\"} 1797469323.045\n",
            "1797469323.045"},
           {"corvane_last_success_timestamp_seconds 1.7e9", "1.7e9"},
           {"corvane_last_success_timestamp_seconds_x{} 5\n", ""},
           {"corvane_last_success_timestamp_seconds{} NaN\n", ""},
           {"corvane_last_success_timestamp_seconds{} 12abc\n", ""},
           {"corvane_last_success_timestamp_seconds{} 0", "0"},
           // A sample with a time stamp: its value, not the stamp.
           {"corvane_last_success_timestamp_seconds{shard=\"0\",shards=\"1\"} 1797557233.497 "
            "1797557233497\n",
            "1797557233.497"},
           {"corvane_last_success_timestamp_seconds 12 1797557233497", "12"},
           // A label value holding "} " and an escaped quote.
           {"corvane_last_success_timestamp_seconds{a=\"x} \\\" 9\"} 17 99\n", "17"},
           // Several samples: the latest.
           {"corvane_last_success_timestamp_seconds 20\ncorvane_last_success_timestamp_seconds 30\n"
            "corvane_last_success_timestamp_seconds 25\n",
            "30"},
       }) {
    // A trailing sample time stamp is skipped; quotes, "} " and escapes inside label values do not
    // end the labels early. With several samples the greatest value wins, not the last: 30 over
    // 25.
    EXPECT_EQ(lastSuccessIn(c.text), c.want) << c.text;
  }
}

// keepLater replaces the kept text only with a value that parses and is numerically greater.
// Equal, empty and Inf leave it. "1.8e9" is greater than 1797557233.497 and is stored in its own
// spelling.
TEST(LogAndMetrics, KeepLater) {
  struct Case {
    const char* kept;
    const char* value;
    const char* want;
  } cases[] = {
      {"0", "1797557233.497", "1797557233.497"},
      {"1797557233.497", "1797557233.496", "1797557233.497"},
      {"1797557233.497", "1797557233.498", "1797557233.498"},
      {"1797557233.497", "1.8e9", "1.8e9"},
      {"1797557233.497", "", "1797557233.497"},
      {"1797557233.497", "Inf", "1797557233.497"},
      {"1797557233.497", "1797557233.497", "1797557233.497"},
  };
  for (const Case& c : cases) {
    SecondsText t;
    // The kept text goes into SecondsText's fixed buffer; snprintf is bounded by its size.
    std::snprintf(t.text, sizeof t.text, "%s", c.kept);
    keepLater(t, c.value);
    EXPECT_STREQ(t.text, c.want) << c.kept << " " << c.value;
  }
}

// renderMetrics writes the exposition text into FixedText's buf/len. Times in milliseconds become
// seconds with three decimals: 1797469323045 gives "1797469323.045", and 62055 gives "62.055".
TEST(LogAndMetrics, MetricsText) {
  MetricsFigures m;
  m.shard = 2;
  m.shards = 4;
  m.startUnixMs = 1797469323045;
  m.endUnixMs = 1797469385100;
  m.durationMs = 62055;
  m.symbols = 5;
  m.candles = 3000;
  m.seriesOk = 33;
  m.seriesFailed = 2;
  m.requests = 39;
  m.rateLimited = 3;
  m.trades = 1234;
  m.exitStatus = 0;
  m.lastSuccess = "1797469385.100";
  m.newestCandle = "1797465600.000";
  FixedText t;
  renderMetrics(t, m);
  const std::string text(t.buf, t.len);
  std::vector<std::string> samples;
  std::istringstream in(text);
  // Only the "# " HELP and TYPE lines are dropped, leaving one sample per line in the order
  // written.
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# ", 0) != 0) samples.push_back(line);
  }
  const std::string l = "{shard=\"2\",shards=\"4\"} ";
  // The vector comparison fixes both the set of samples and their order, and every sample carries
  // the same shard and shards labels.
  EXPECT_EQ(samples, (std::vector<std::string>{
                         "corvane_run_start_timestamp_seconds" + l + "1797469323.045",
                         "corvane_run_end_timestamp_seconds" + l + "1797469385.100",
                         "corvane_run_duration_seconds" + l + "62.055",
                         "corvane_run_symbols" + l + "5",
                         "corvane_run_candles_per_series" + l + "3000",
                         "corvane_run_series_ok" + l + "33",
                         "corvane_run_series_failed" + l + "2",
                         "corvane_run_requests" + l + "39",
                         "corvane_run_rate_limited_answers" + l + "3",
                         "corvane_run_trades" + l + "1234",
                         "corvane_run_exit_status" + l + "0",
                         "corvane_run_in_progress" + l + "0",
                         "corvane_last_success_timestamp_seconds" + l + "1797469385.100",
                         "corvane_newest_candle_timestamp_seconds" + l + "1797465600.000",
                     }));
  EXPECT_NE(text.find("# TYPE corvane_run_trades gauge\n"), std::string::npos);
  // The text must end in a newline so the last sample is a complete line.
  EXPECT_EQ(text.back(), '\n');

  // A run in progress: its start, and the times carried over.
  m.inProgress = true;
  FixedText going;
  renderMetrics(going, m);
  samples.clear();
  std::istringstream goingIn(std::string(going.buf, going.len));
  for (std::string line; std::getline(goingIn, line);) {
    if (line.rfind("# ", 0) != 0) samples.push_back(line);
  }
  EXPECT_EQ(samples, (std::vector<std::string>{
                         "corvane_run_start_timestamp_seconds" + l + "1797469323.045",
                         "corvane_run_in_progress" + l + "1",
                         "corvane_last_success_timestamp_seconds" + l + "1797469385.100",
                         "corvane_newest_candle_timestamp_seconds" + l + "1797465600.000",
                     }));
}

// Reads the whole file; a file that cannot be opened yields "".
std::string readText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Matches only labelled samples (name followed by "{") and returns the text after the line's last
// space. A sample written with a time stamp would therefore yield the stamp, so these checks also
// require that the file written has no stamps.
std::string sampleOf(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + "{", 0) == 0) return line.substr(line.rfind(' ') + 1);
  }
  return "(none)";
}

// Run A starts; while it goes on, its file says so. Another run B on the
// same file ends later than A will (its good end and its newest candle
// written meanwhile, with a time stamp on the sample): A's end keeps B's
// times, whether A was good or not, and its own where they are later.
TEST(LogAndMetrics, TimesNeverGoBack) {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
  char dirTemplate[] = "/tmp/corvane-metrics-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  const std::string path = dir + "/c.prom";
  struct Case {
    const char* name;
    int status;
    int64_t newestCandleMs;
    const char* lastSuccess;   // "" for A's own end
    const char* newestCandle;
  } cases[] = {
      {"A good, B later", 0, 1797465600000, "4102444800.000", "4102444700.000"},
      {"A failed, B later", 1, 0, "4102444800.000", "4102444700.000"},
      {"A good, its candle newer", 0, 4102444750000, "4102444800.000", "4102444750.000"},
  };
  for (const Case& c : cases) {
    // The previous run's file, with an unlabelled last-success sample. The temporary stream is
    // flushed and closed at the end of the statement.
    std::ofstream(path) << "corvane_last_success_timestamp_seconds 1.5e9\n";
    LogAndMetricsSettings s;
    s.metricsPath = path;
    LogAndMetrics a;
    // Shard 0 of 1. Starting rewrites the file at once: the check below finds the carried "1.5e9"
    // under labels, spelled as it was read.
    startLogAndMetrics(a, s, 0, 1, "", "");
    const std::string going = readText(path);
    EXPECT_EQ(sampleOf(going, "corvane_run_in_progress"), "1") << c.name;
    EXPECT_EQ(sampleOf(going, "corvane_last_success_timestamp_seconds"), "1.5e9") << c.name;
    EXPECT_EQ(sampleOf(going, "corvane_run_exit_status"), "(none)") << c.name;
    // Run B's file replaces A's while A runs, so finishing must read the file again rather than
    // rely on what it saw at start.
    std::ofstream(path) << "corvane_last_success_timestamp_seconds{shard=\"0\",shards=\"1\"} "
                           "4102444800.000 4102444800000\n"
                           "corvane_newest_candle_timestamp_seconds{shard=\"0\",shards=\"1\"} "
                           "4102444700.000\n";
    // A failed run carries no candle of its own here; 0 means none.
    a.figures.newestCandleMs = c.newestCandleMs;
    // finishLogAndMetrics returns the status it was given, good or not.
    EXPECT_EQ(finishLogAndMetrics(a, c.status), c.status) << c.name;
    const std::string ended = readText(path);
    EXPECT_EQ(sampleOf(ended, "corvane_run_in_progress"), "0") << c.name;
    EXPECT_EQ(sampleOf(ended, "corvane_run_exit_status"), std::to_string(c.status)) << c.name;
    // B's 4102444800.000 survives in all three cases, so A's own end is the earlier here. In the
    // third case A's candle, 4102444750000 ms, is 4102444750.000 s and beats B's 4102444700.000.
    EXPECT_EQ(sampleOf(ended, "corvane_last_success_timestamp_seconds"), c.lastSuccess)
        << c.name;
    EXPECT_EQ(sampleOf(ended, "corvane_newest_candle_timestamp_seconds"), c.newestCandle)
        << c.name;
  }
  // A's own end when it is the later; the first good run's candle.
  std::ofstream(path) << "corvane_last_success_timestamp_seconds 1.5e9\n";
  LogAndMetricsSettings s;
  s.metricsPath = path;
  LogAndMetrics a;
  startLogAndMetrics(a, s, 0, 1, "", "");
  a.figures.newestCandleMs = 1797465600000;
  EXPECT_EQ(finishLogAndMetrics(a, 0), 0);
  const std::string ended = readText(path);
  // A's own end replaces 1.5e9 once the run is good; the value is read as a number, since its
  // exact digits depend on the clock.
  EXPECT_GT(std::stod(sampleOf(ended, "corvane_last_success_timestamp_seconds")), 1.7e9);
  EXPECT_EQ(sampleOf(ended, "corvane_newest_candle_timestamp_seconds"), "1797465600.000");
  // rmdir removes only an empty directory, so this also shows no temporary file was left next to
  // c.prom.
  unlink(path.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace corvane
