// The sweep loop: output files, one candle download per symbol and interval,
// 24 backtests per good series, the result and trade lines, and the summary.

#include "sweep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "backtest.h"
#include "exchange.h"
#include "progress.h"
#include "records.h"

namespace corvane {

namespace {

constexpr long kCandleClientTimeoutMs = 20000;
constexpr int64_t kPauseAfterSeriesMs = 80;

// An output file opened for writing only but not yet truncated, so that a
// failure to open the other file can leave both as they were. Write-only
// matters on a pipe or FIFO: holding no read end ourselves, a reader that
// goes away turns the next write into an error instead of a blocked write.
struct OutputFile {
  int fd = -1;
  bool created = false;  // the file did not exist before this run
  std::string err;
};

OutputFile openOutput(const std::string& path) {
  OutputFile f;
  for (int tries = 0; tries < 2 && f.fd < 0; tries++) {
    f.fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (f.fd >= 0 || errno != ENOENT) break;
    f.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (f.fd >= 0) f.created = true;
    if (f.fd < 0 && errno != EEXIST) break;
  }
  if (f.fd < 0) f.err = "open " + path + ": " + errnoReason(errno);
  return f;
}

void abandonOutput(OutputFile& f, const std::string& path) {
  if (f.fd < 0) return;
  ::close(f.fd);
  f.fd = -1;
  if (f.created) ::unlink(path.c_str());
}

// Empties a regular file; devices and pipes are left alone.
std::string truncateOutput(const OutputFile& f, const std::string& path) {
  struct stat st;
  if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(f.fd, 0) != 0) {
    return "truncate " + path + ": " + errnoReason(errno);
  }
  return "";
}

std::string closeOutput(LineWriter& w) {
  if (w.fd < 0) return "";
  int rc = ::close(w.fd);
  w.fd = -1;
  return rc == 0 ? "" : "close " + w.path + ": " + errnoReason(errno);
}

// Standard output as the error texts name it.
constexpr char kStdoutName[] = "/dev/stdout";

// Writes the summary text to standard output and flushes it. Returns the
// error text when the bytes did not all reach it, "" when they did.
std::string printSummary(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
      std::fflush(stdout) != 0) {
    return std::string("write ") + kStdoutName + ": " + errnoReason(errno);
  }
  return "";
}

// Closes standard output; a close can still report a write that failed late
// (a full disk on a network file system).
std::string closeStandardOutput() {
  if (std::fclose(stdout) != 0) {
    return std::string("write ") + kStdoutName + ": " + errnoReason(errno);
  }
  return "";
}

// The notice for records a writer left out because they held a NaN or an
// infinity; "" when there were none.
std::string skippedNotice(const LineWriter& w) {
  if (w.skipped == 0) return "";
  return "encode " + w.path + ": skipped " + std::to_string(w.skipped) +
         " unencodable record(s) (NaN or infinite value)";
}

Row resultRow(const SweepConfig& cfg, const std::string& symbol, std::string_view interval) {
  Row r;
  r.RunAt = cfg.runAt;
  r.Host = cfg.host;
  r.Provider = kProvider;
  r.InstID = symbol;
  r.Interval = interval;
  return r;
}

void stampTrade(Trade& t, const Row& r) {
  t.RunAt = r.RunAt;
  t.Host = r.Host;
  t.Provider = r.Provider;
  t.InstID = r.InstID;
  t.Interval = r.Interval;
  t.Strategy = r.Strategy;
  t.Threshold = r.Threshold;
}

void addToSummary(Summary& sum, const Metrics& m) {
  sum.Combos++;
  sum.Trades += m.Trades;
  sum.Wins += m.Wins;
  sum.Losses += m.Losses;
  sum.RealizedROI += m.RealizedROI;
}

// Runs the 24 combinations of one good series and writes their lines.
void sweepSeries(const SweepConfig& cfg, const std::string& symbol, std::string_view interval,
                 const std::vector<Candle>& candles, LineWriter& results, LineWriter* trades,
                 Summary& sum) {
  SeriesInputs inputs = computeInputs(candles);
  for (std::string_view strategy : strategies) {
    for (double th : thresholds) {
      SimResult sim = simulateWith(candles, inputs, strategy, th);
      Row row = resultRow(cfg, symbol, interval);
      row.Strategy = strategy;
      row.Threshold = th;
      row.Candles = static_cast<int64_t>(candles.size());
      row.Metrics = sim.metrics;
      writeRecord(results, row);
      if (trades != nullptr) {
        for (Trade& t : sim.trades) {
          stampTrade(t, row);
          writeRecord(*trades, t);
        }
      }
      addToSummary(sum, sim.metrics);
    }
  }
}

}  // namespace

std::string_view barCodeFor(std::string_view interval) {
  for (size_t i = 0; i < intervals.size(); i++) {
    if (intervals[i] == interval) return barCodes[i];
  }
  return interval;
}

std::string formatRunAt(std::time_t t) {
  struct tm local;
  if (localtime_r(&t, &local) == nullptr) return "";
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(buf, n);
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  long mins = (offset < 0 ? -offset : offset) / 60;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, mins / 60, mins % 60);
  return out + buf;
}

std::string hostName() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

int runSweep(const SweepConfig& cfg) {
  // Open both files before truncating either, so a trades file that cannot
  // be opened leaves an earlier results file intact.
  OutputFile resultsFile = openOutput(cfg.out);
  if (resultsFile.fd < 0) {
    std::fprintf(stderr, "%s\n", resultsFile.err.c_str());
    return 2;
  }
  OutputFile tradeFile;
  const bool wantTrades = !cfg.tradesOut.empty();
  if (wantTrades) {
    tradeFile = openOutput(cfg.tradesOut);
    if (tradeFile.fd < 0) {
      abandonOutput(resultsFile, cfg.out);
      std::fprintf(stderr, "%s\n", tradeFile.err.c_str());
      return 2;
    }
  }
  std::string truncErr = truncateOutput(resultsFile, cfg.out);
  if (truncErr.empty() && wantTrades) truncErr = truncateOutput(tradeFile, cfg.tradesOut);
  if (!truncErr.empty()) {
    std::fprintf(stderr, "%s\n", truncErr.c_str());
    ::close(resultsFile.fd);
    if (wantTrades) ::close(tradeFile.fd);
    return 2;
  }

  LineWriter results;
  results.fd = resultsFile.fd;
  results.path = cfg.out;
  LineWriter tradeEnc;
  tradeEnc.fd = tradeFile.fd;
  tradeEnc.path = cfg.tradesOut;
  LineWriter* trades = wantTrades ? &tradeEnc : nullptr;

  Summary sum;
  sum.RunAt = cfg.runAt;
  sum.Host = cfg.host;
  sum.Shard = cfg.shard;
  sum.Shards = cfg.shards;
  sum.Symbols = static_cast<int64_t>(cfg.symbols.size());
  sum.Output = cfg.out;

  HttpClient client = newHttpClient(kCandleClientTimeoutMs);
  Progress progress = startProgress(sum.Symbols, static_cast<int64_t>(intervals.size()));
  int64_t seriesDone = 0;
  for (const std::string& symbol : cfg.symbols) {
    for (std::string_view interval : intervals) {
      showProgress(progress, seriesDone++, symbol, interval, sum.Failed);
      CandlesResult got = fetchOKXCandles(client, symbol, barCodeFor(interval), kCandleRequestSize);
      if (!got.err.empty()) {
        sum.Failed++;
        Row row = resultRow(cfg, symbol, interval);
        row.Error = got.err;
        writeRecord(results, row);
        continue;
      }
      sweepSeries(cfg, symbol, interval, got.candles, results, trades, sum);
      sleepMillis(kPauseAfterSeriesMs);
    }
  }
  closeHttpClient(client);
  clearProgress(progress);

  sum.RealizedROI = round2(sum.RealizedROI);
  const std::string summary = encodeSummary(sum);
  std::string stdoutErr = printSummary(summary + "\n");

  // Trades file first, then the results file.
  std::string tradesCloseErr = closeOutput(tradeEnc);
  std::string resultsCloseErr = closeOutput(results);
  std::string stdoutCloseErr = closeStandardOutput();
  if (stdoutErr.empty()) stdoutErr = stdoutCloseErr;

  // Anything that kept a record or the summary from its destination is
  // reported, and the run did not complete its output: write and close
  // errors first, then the records left out, then standard output.
  std::vector<std::string> failures;
  for (const std::string& e : {results.err, resultsCloseErr, tradeEnc.err, tradesCloseErr,
                               skippedNotice(results), skippedNotice(tradeEnc)}) {
    if (!e.empty()) failures.push_back(e);
  }
  if (summary.empty()) failures.push_back("encode summary: NaN or infinite value");
  if (!stdoutErr.empty()) failures.push_back(stdoutErr);
  for (const std::string& e : failures) std::fprintf(stderr, "%s\n", e.c_str());
  return failures.empty() ? 0 : 1;
}

}  // namespace corvane
