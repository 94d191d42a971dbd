// The settings of the log and the metrics file, the rule of a good run, the
// metrics file's text and its replacement as a whole.

#include "run_report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace corvane {
namespace {

// parseReportSettings reads the progress mode, the metrics path and the failed-series percentage,
// with null standing for an unset variable.
TEST(RunReport, Settings) {
  struct Case {
    const char* progress;
    const char* metrics;
    const char* pct;
    bool lines;
    std::string path;
    double maxPct;
    std::string err;
  };
  // The percentage keeps its default of 10 when unset or empty. "0" is kept, and a negative value
  // or a trailing point is refused with the example wording.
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
    const ReportSettings s = parseReportSettings(c.progress, c.metrics, c.pct);
    const std::string name = std::string(c.progress ? c.progress : "-") + "|" +
                             (c.metrics ? c.metrics : "-") + "|" + (c.pct ? c.pct : "-");
    EXPECT_EQ(s.err, c.err) << name;
    // After a refusal only err is compared; the other fields are not checked.
    if (!c.err.empty()) continue;
    EXPECT_EQ(s.lines, c.lines) << name;
    EXPECT_EQ(s.metricsPath, c.path) << name;
    EXPECT_EQ(s.maxFailedPct, c.maxPct) << name;
  }
}

// The rule of deploy/check-shard.sh: more failed series than the limit's
// percentage of the series fails the shard; exactly the limit passes.
TEST(RunReport, GoodRun) {
  struct Case {
    int64_t status, failed, series;
    double pct;
    bool good;
  };
  // 3 of 35 failed is under 10% and passes, and 4 of 35 is over and fails. 7 of 70 sits exactly on
  // the limit and passes. A shard with no series passes, and any nonzero status fails.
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

TEST(RunReport, LastSuccessCarriedFromThePreviousFile) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Only a sample of exactly this metric name with a finite number counts; its value comes back in
  // its written spelling, and "" means no usable sample.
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
       }) {
    EXPECT_EQ(lastSuccessIn(c.text), c.want) << c.text;
  }
}

// renderMetrics turns millisecond times into seconds with three decimals, as in 62055 ms becoming
// "62.055", and labels every sample with shard and shards.
TEST(RunReport, MetricsText) {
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
  FixedText t;
  renderMetrics(t, m);
  const std::string text(t.buf, t.len);
  std::vector<std::string> samples;
  std::istringstream in(text);
  // Lines starting with "# " are the HELP and TYPE comments and are skipped; the rest are samples
  // in written order.
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# ", 0) != 0) samples.push_back(line);
  }
  const std::string l = "{shard=\"2\",shards=\"4\"} ";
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
                         "corvane_last_success_timestamp_seconds" + l + "1797469385.100",
                     }));
  EXPECT_NE(text.find("# TYPE corvane_run_trades gauge\n"), std::string::npos);
  // The final byte must be a newline, so the last sample is complete.
  EXPECT_EQ(text.back(), '\n');
}

// replaceFile writes the text to the temporary path and then puts it in place of the target. It
// returns 0 on success and an errno value on failure.
TEST(RunReport, ReplaceFileAsAWhole) {
  char dirTemplate[] = "/tmp/corvane-metrics-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  const std::string path = dir + "/c.prom";
  // The temporary file sits in the same directory as the target.
  const std::string temp = dir + "/.c.prom.tmp";
  {
    std::ofstream old(path);
    old << "old\n";
  }
  FixedText t;
  appendText(t, "new\n");
  EXPECT_EQ(replaceFile(path.c_str(), temp.c_str(), t), 0);
  std::ifstream in(path);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "new\n");
  struct stat st;
  // After success the temporary name no longer exists.
  EXPECT_NE(stat(temp.c_str(), &st), 0);

  // A directory that is not there: its errno, and nothing left behind.
  const std::string missing = dir + "/no/c.prom";
  // Neither the temporary file nor the target can be made in a directory that does not exist, and
  // the errno comes back unchanged.
  EXPECT_EQ(replaceFile(missing.c_str(), (dir + "/no/.c.prom.tmp").c_str(), t), ENOENT);
  // A path that names a directory: the temporary file is removed again.
  const std::string sub = dir + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((sub + "/x").c_str(), 0755), 0);
  // The target is a directory holding a subdirectory, so putting the file in its place fails with
  // a nonzero errno.
  EXPECT_NE(replaceFile(sub.c_str(), temp.c_str(), t), 0);
  // The failed attempt must not leave its temporary file behind.
  EXPECT_NE(stat(temp.c_str(), &st), 0);
  // Inner directory first, since rmdir only removes empty directories.
  rmdir((sub + "/x").c_str());
  rmdir(sub.c_str());
  unlink(path.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace corvane
