// The sweep loop: output files, one candle download per symbol and interval,
// 24 backtests per good series, the result and trade lines, and the summary.
//
// The loop is split at the series: a download step obtains the series in
// some order and hands each one, in grid order, to commitSeries, which alone
// writes lines and totals. Whatever way the series were obtained, the same
// series give the same bytes.

#include "sweep.h"

#include <unistd.h>

#include <cstdio>

#include "archive_run.h"
#include "backtest.h"
#include "concurrent_download.h"
#include "exchange.h"
#include "output_files.h"
#include "progress.h"
#include "records.h"

namespace corvane {

namespace {

constexpr long kCandleClientTimeoutMs = 20000;
constexpr int64_t kPauseAfterSeriesMs = 80;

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
void sweepSeries(SweepRun& run, const std::string& symbol, std::string_view interval,
                 const std::vector<Candle>& candles) {
  SeriesInputs inputs = computeInputs(candles);
  for (std::string_view strategy : strategies) {
    for (double th : thresholds) {
      SimResult sim = simulateWith(candles, inputs, strategy, th);
      Row row = resultRow(*run.cfg, symbol, interval);
      row.Strategy = strategy;
      row.Threshold = th;
      row.Candles = static_cast<int64_t>(candles.size());
      row.Metrics = sim.metrics;
      writeRecord(run.out.results, row);
      if (run.out.wantTrades) {
        for (Trade& t : sim.trades) {
          stampTrade(t, row);
          writeRecord(run.out.trades, t);
        }
      }
      addToSummary(run.sum, sim.metrics);
    }
  }
}

// The serial download: one request at a time in grid order, and a pause
// after each good series.
void downloadSerially(SweepRun& run) {
  HttpClient client = newHttpClient(kCandleClientTimeoutMs);
  for (const std::string& symbol : run.cfg->symbols) {
    for (std::string_view interval : intervals) {
      showProgress(run.progress, run.seriesDone, symbol, interval, run.sum.Failed);
      CandlesResult got = fetchOKXCandles(client, symbol, barCodeFor(interval), kCandleRequestSize);
      commitSeries(run, symbol, interval, got);
      if (got.err.empty()) sleepMillis(kPauseAfterSeriesMs);
    }
  }
  closeHttpClient(client);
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

void commitSeries(SweepRun& run, const std::string& symbol, std::string_view interval,
                  const CandlesResult& got) {
  run.seriesDone++;
  recordSeries(run, symbol, interval, got);
  if (!got.err.empty()) {
    run.sum.Failed++;
    Row row = resultRow(*run.cfg, symbol, interval);
    row.Error = got.err;
    writeRecord(run.out.results, row);
    return;
  }
  sweepSeries(run, symbol, interval, got.candles);
}

int runSweep(const SweepConfig& cfg) {
  OpenedOutputs opened = openOutputs(cfg.out, cfg.tradesOut);
  if (!opened.err.empty()) {
    std::fprintf(stderr, "%s\n", opened.err.c_str());
    return 2;
  }

  SweepRun run;
  run.cfg = &cfg;
  run.out = std::move(opened.files);
  Summary& sum = run.sum;
  sum.RunAt = cfg.runAt;
  sum.Host = cfg.host;
  sum.Shard = cfg.shard;
  sum.Shards = cfg.shards;
  sum.Symbols = static_cast<int64_t>(cfg.symbols.size());
  sum.Output = cfg.out;
  run.progress = startProgress(sum.Symbols, static_cast<int64_t>(intervals.size()));

  if (cfg.replay != nullptr) {
    replaySeries(run);
  } else if (cfg.rate > 0) {
    downloadConcurrently(run, cfg.rate, kCandleClientTimeoutMs);
  } else {
    downloadSerially(run);
  }
  clearProgress(run.progress);

  sum.RealizedROI = round2(sum.RealizedROI);
  const std::string summary = encodeSummary(sum);
  std::string stdoutErr = printSummary(summary + "\n");

  // Trades file first, then the results file.
  LineWriter& results = run.out.results;
  LineWriter& tradeEnc = run.out.trades;
  std::string tradesCloseErr = closeOutput(tradeEnc);
  std::string resultsCloseErr = closeOutput(results);
  std::string stdoutCloseErr = closeStandardOutput();
  if (stdoutErr.empty()) stdoutErr = stdoutCloseErr;
  std::string archiveErr = finishArchiveModes(run, summary + "\n");

  // Anything that kept a record or the summary from its destination is
  // reported, and the run did not complete its output: write and close
  // errors first (the archive's last of them), then the records left out,
  // then standard output.
  std::vector<std::string> failures;
  for (const std::string& e : {results.err, resultsCloseErr, tradeEnc.err, tradesCloseErr,
                               archiveErr, skippedNotice(results), skippedNotice(tradeEnc)}) {
    if (!e.empty()) failures.push_back(e);
  }
  if (summary.empty()) failures.push_back("encode summary: NaN or infinite value");
  if (!stdoutErr.empty()) failures.push_back(stdoutErr);
  for (const std::string& e : failures) std::fprintf(stderr, "%s\n", e.c_str());
  return failures.empty() ? 0 : 1;
}

}  // namespace corvane
