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

// An output file opened for reading and writing but not yet truncated, so
// that a failure to open the other file can leave both as they were.
struct OutputFile {
  int fd = -1;
  bool created = false;  // the file did not exist before this run
  std::string err;
};

OutputFile openOutput(const std::string& path) {
  OutputFile f;
  for (int tries = 0; tries < 2 && f.fd < 0; tries++) {
    f.fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (f.fd >= 0 || errno != ENOENT) break;
    f.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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

  LineWriter results{resultsFile.fd, cfg.out, ""};
  LineWriter tradeEnc{tradeFile.fd, cfg.tradesOut, ""};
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
  std::string text = encodeSummary(sum) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);

  // Trades file first, then the results file. A record that never reached
  // its file is reported: the run did not complete its output.
  std::vector<std::string> failures;
  std::string tradesCloseErr = closeOutput(tradeEnc);
  std::string resultsCloseErr = closeOutput(results);
  for (const std::string& e : {results.err, resultsCloseErr, tradeEnc.err, tradesCloseErr}) {
    if (!e.empty()) failures.push_back(e);
  }
  for (const std::string& e : failures) std::fprintf(stderr, "%s\n", e.c_str());
  return failures.empty() ? 0 : 1;
}

}  // namespace corvane
