// The serial candle download: one series after the other (page after page
// at a depth over 300 candles), each archived as soon as it is answered; a resumed run takes the stopped run's series
// from its archive instead, without request or pause.

#include "serial_download.h"

#include "archive_run.h"
#include "exchange.h"
#include "http_transport.h"
#include "stored_series.h"

namespace corvane {

namespace {

constexpr int64_t kPauseAfterSeriesMs = 80;

}  // namespace

void downloadSerially(SweepRun& run, long timeoutMs) {
  HttpClient client = newHttpClient(timeoutMs);
  for (const std::string& symbol : run.cfg->symbols) {
    for (std::string_view interval : intervals) {
      showProgress(run.progress, run.seriesDone, symbol, interval, run.sum.Failed);
      const int64_t index = run.seriesDone;
      CandlesResult got;
      const bool archived = seriesFromStoppedRun(run, index, &got);
      if (!archived) {
        RequestCounts* counts = run.figures != nullptr ? &run.figures->requests : nullptr;
        PagingOptions paging;
        paging.want = run.cfg->candles;
        paging.keepPages = run.cfg->archive != nullptr;
        StoreAssist assist =
            startStoreAssist(run.cfg->store.get(), symbol, barCodeFor(interval), paging.want);
        got = fetchCandlePages(client, symbol, barCodeFor(interval), paging, counts,
                               storePageHook(assist));
        countStoredCandles(run.figures, assist);
        archiveSeries(run, index, got);
      }
      commitSeries(run, symbol, interval, got);
      if (!archived && got.err.empty()) sleepMillis(kPauseAfterSeriesMs);
    }
  }
  closeHttpClient(client);
}

}  // namespace corvane
