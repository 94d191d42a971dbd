// A series paged with the candle store's help (CORVANE_STORE with
// CORVANE_CANDLES above 300): the exchange is asked for page 1 and then for
// older pages only until they reach the newest candle the store holds; the
// store's candles older than what the pages brought come in as pages of
// their own, through the same paging rules; past the store's oldest, the
// exchange is asked again while the series is short of its candles and the
// store does not know the series to be complete since its listing. The
// series' new closed candles go into the store afterwards.
//
// The store's candles enter the paging as a page whose answer holds them
// (newest first, their six texts as the exchange sent them), as if the
// exchange had answered the request the paging asked next; when the store
// knows the series to be complete, empty pages follow until the paging
// ends. So a run that records an archive keeps these pages with the
// exchange's, and a replay or a resumed run reads them like any other:
// neither needs the store.
//
// The same bytes as a run without the store: the store's candles are the
// exchange's (closed candles do not change); where the pages and the store
// overlap, every candle is compared, and a store that disagrees is said,
// forgotten for the series, and the series is paged from the exchange as
// without a store. The store is used only where its candles can fill the
// page they stand in for (a store holding fewer than one page below the
// pages is not used), so the paging's end rules see what they would see.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "candle_paging.h"
#include "candle_rows.h"
#include "candle_store.h"
#include "envelope.h"
#include "exchange.h"
#include "run_log.h"

namespace corvane {

// The most stored rows a page of the store's brings (about 0.8 MB of
// answer, well within a replay's cap on a page), give or take a page.
inline constexpr size_t kStoredPageRows = 10000;

struct StoreAssist {
  CandleStore* store = nullptr;  // null: no store for this series
  std::string inst;
  std::string bar;
  StoredSpan span;
  bool settled = false;  // the store step was taken (or is not wanted any more)
  bool joined = false;   // the pages reached the stored stretch and agreed with it
  bool storeListed = false;  // the store's candles ended the series at its listing
  // The exchange's rows the paging kept, their six texts each, with their
  // open times and whether each is closed (confirm "1").
  CandleRows exchangeRows;
  std::vector<int64_t> exchangeTimes;
  std::vector<char> closed;
  int64_t fromStore = 0;     // candles the store's pages brought
  int64_t fromExchange = 0;  // candles the exchange's pages brought
};

// The assist of one series; with a null store or want <= 300 it does
// nothing.
StoreAssist startStoreAssist(CandleStore* store, std::string_view inst, std::string_view bar,
                             int64_t want);

// After takePage of an exchange's page (asked: the request it answered;
// env: its decoded answer): notes the page's kept rows and, once the
// pages reach the stored stretch, brings the store's candles in.
void afterExchangePage(StoreAssist& a, CandlePaging& p, const PageRequest& asked,
                       const CandleResp& env);

// After the series is complete without error: keeps its new closed
// candles in the store.
void keepInStore(StoreAssist& a, const CandlePaging& p);

// The hook of fetchCandlePages (exchange.h) that does both of the above.
PageHook storePageHook(StoreAssist& a);

// Adds the series' candles from the store and from the exchange into the
// run's figures (when there are figures and a store).
void countStoredCandles(RunFigures* figures, const StoreAssist& a);

// The answer of a page made of stored rows (newest first): the exchange's
// envelope, code "0", each row its six texts.
std::string storedPageBody(const CandleRows& rows);

}  // namespace corvane
