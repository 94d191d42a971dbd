// The pages of one candle series: which request comes next, what each
// page's answer adds, when the series is complete, and the series they
// make. One implementation for every way a series is obtained: the serial
// and the concurrent download, a replay, a resumed run and the report read
// the same pages through it, so the same pages give the same series.
//
// A series of `want` candles (CORVANE_CANDLES, 300 by default):
// - Page 1 is the candles endpoint with limit min(want, 300) and no
//   `after`; its usable rows are all kept, as a single answer's are. With
//   want <= 300 it is the only page.
// - While fewer than `want` rows are held, the next page asks for candles
//   older than the oldest open time held, T: the candles endpoint with
//   limit min(300, want - held) until one of its pages after the first has
//   fewer rows than its limit (its horizon), then the history endpoint with
//   limit min(100, want - held).
// - The series is complete when page 1 has fewer than 300 rows or no usable
//   row, when a history page has fewer rows than its limit, when a page
//   brings no usable row older than T (a short candles page moves on to the
//   history endpoint instead), when `want` rows are held, or when T has
//   reached the caller's stop time.
// - Of a later page, only the usable rows older than T are kept. The series
//   is the kept rows in ascending open time, the newest `want` of them when
//   want > 300, refused below kMinCandles as "candles too few: %d".
// Every page adds at least one row or ends the series, so a series takes at
// most `want` pages whatever the exchange answers; the rows held stay
// within `want` plus one page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "candle_answer.h"
#include "envelope.h"
#include "market.h"

namespace corvane {

// Candles per series unless CORVANE_CANDLES says otherwise, and the bounds
// of that setting.
inline constexpr int64_t kDefaultCandles = 300;
inline constexpr int64_t kMinWantedCandles = 80;
inline constexpr int64_t kMaxWantedCandles = 100000;

// The most rows a page of each endpoint may ask for.
inline constexpr int64_t kCandlesPageLimit = 300;
inline constexpr int64_t kHistoryPageLimit = 100;

// The bytes of a series' kept page answers at most (the archive's bound on
// one file): a series whose pages bring more fails with kBodyTooLarge.
inline constexpr size_t kMaxSeriesPageBytes = size_t{60} << 20;

// The most a series' answer file may hold when it is read back: one page's
// cap at a depth of 300 candles or fewer, else its pages (within
// kMaxSeriesPageBytes) with their lengths.
inline constexpr size_t kMaxKeptPagesBytes = size_t{64} << 20;
size_t keptAnswerCap(int64_t want);

enum class CandleEndpoint { Candles, History };

// The request of one page. after is set on every page but the first.
struct PageRequest {
  CandleEndpoint endpoint = CandleEndpoint::Candles;
  std::optional<int64_t> after;
  int64_t limit = kDefaultCandles;
};

struct PagingOptions {
  int64_t want = kDefaultCandles;
  // Paging back stops once the oldest open time held is at or before this
  // (a caller that already holds the older candles).
  std::optional<int64_t> stopAt;
  // Keep every page's answer (for an archive): pagedSeries puts them in the
  // result's body.
  bool keepPages = false;
};

// One series being paged.
struct CandlePaging {
  PagingOptions opts;
  PageRequest next;              // the page to ask for while !done
  bool done = false;
  int64_t pages = 0;             // pages taken
  std::vector<Candle> held;      // the rows kept, in the order taken
  int64_t oldest = 0;            // T: the oldest open time held
  size_t pageBytes = 0;          // bytes of the page answers taken
  std::string kept;              // the answers as the archive holds them
  std::string err;               // set when the pages brought too much
};

CandlePaging startPaging(const PagingOptions& opts);

// Takes the answer of the page last asked for (decoded, code "0") with its
// body, and works out the next page or that the series is complete.
void takePage(CandlePaging& p, const CandleResp& env, std::string_view body);

// The series of a complete paging (or one stopped by an error: then the
// error alone). Leaves p's rows and pages moved out.
CandlesResult pagedSeries(CandlePaging& p);

// The bytes the paging holds, for a caller that bounds its memory.
size_t pagingBytes(const CandlePaging& p);

// The path and query of a page's request, e.g.
// "/api/v5/market/candles?instId=BTC-USDT-SWAP&bar=1H&after=1700000000000&limit=300".
// inst and bar are written as the caller gives them (already escaped).
std::string pagePathAndQuery(std::string_view escapedInst, std::string_view escapedBar,
                             const PageRequest& page);

// How the pages of a series are kept in one answer file when want > 300:
// "corvane-pages 1\n", then each page as its byte count in decimal, "\n"
// and its bytes. With want <= 300 the file is page 1's answer itself.
std::string encodePages(const std::vector<std::string>& bodies);

// The series that a kept answer file gives when its pages are judged as
// the download judged them, at the depth want; the error of a page that
// no longer reads (or pages that do not match the paging) otherwise.
// pageCap bounds each page's body (kBodyTooLarge beyond it).
CandlesResult candlesFromKeptPages(std::string_view file, int64_t want, size_t pageCap);

}  // namespace corvane
