// The serial candle download.

#include "serial_download.h"

#include "exchange.h"
#include "http_transport.h"

namespace corvane {

namespace {

constexpr int64_t kPauseAfterSeriesMs = 80;

}  // namespace

void downloadSerially(SweepRun& run, long timeoutMs) {
  HttpClient client = newHttpClient(timeoutMs);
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

}  // namespace corvane
