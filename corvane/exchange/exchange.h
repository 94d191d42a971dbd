// The exchange data client: requests to the exchange's public REST API
// with their retry rules, the instrument list, and candle series.
//
// Requests go through the HTTPS transport (http_transport.h); all clients of
// the process draw on its one shared pool of open connections, so a whole
// run can live on a single TLS connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "answer_caps.h"
#include "candle_answer.h"
#include "candle_paging.h"
#include "envelope.h"
#include "http_transport.h"
#include "market.h"

namespace corvane {

// The exchange's public REST base address: $CORVANE_API_BASE when set and
// not empty, else https://www.okx.com. Trailing slashes are dropped.
std::string apiBase();

// Caps on an answer's (inflated) body (answer_caps.h): a larger one fails
// the attempt with kBodyTooLarge and is retried like any other failure.

// The rules of one kind of request's retry loop.
struct RetryRules {
  int attempts = 3;
  int64_t pauseStepMs = 0;      // after failed attempt n, pause n x this (the last one too)
  long deadlineMs = 0;          // bounds each attempt; 0: the client's time-out
  long errorBodyLimit = -1;     // >= 0: read at most this much of a non-2xx body
  size_t maxBodyBytes = kMaxBodyBytesCeiling;
};

// Judges one attempt's answer: "" when it ends the loop as a success, else
// the attempt's error. The answer is the judge's to keep (its body may be
// moved out).
using AttemptJudge = std::function<std::string(HttpResponse&)>;

// GETs url with client until judge accepts an answer or the attempts run
// out, pausing after every failed attempt. Returns "" or the last error.
std::string getWithRetries(HttpClient& client, const std::string& url, const RetryRules& rules,
                           const AttemptJudge& judge);

// One GET with the instrument request's rules: three attempts with a 35 s
// deadline each, pauses of attempt x 700 ms after every failure, a 2xx status
// required, the body handed to decode (which returns an error text or "").
// Returns the last attempt's error, or "" on success.
std::string getJSON(const std::string& url,
                    const std::function<std::string(std::string_view body)>& decode);

struct InstrumentsResult {
  std::vector<Instrument> instruments;
  std::string err;
  std::string body;  // the answer the list was decoded from
};

// The exchange's full list of perpetual swaps, in the exchange's order.
InstrumentsResult fetchInstruments();

// The list that an instrument answer's body gives when it is judged as a
// successful download's would be; the decoding or "okx code=%s msg=%s"
// error otherwise. The result's body is left empty.
InstrumentsResult instrumentsFromBody(std::string_view body);

// A candle series and the answer it was read from: CandlesResult
// (candle_answer.h).

// Candles asked for per series unless CORVANE_CANDLES says otherwise.
inline constexpr int64_t kCandleRequestSize = kDefaultCandles;

// The exchange's bar code of an interval label of the grid ("1h" -> "1H").
std::string_view barCodeFor(std::string_view interval);

// The candle request's retry rules: three attempts, each bounded by the
// client's time-out, pauses of attempt x 500 ms, every answer decoded
// whatever its status.
extern const RetryRules kCandleRules;

// What a run's candle requests amounted to, counted as they happen by
// whichever thread sends them, and read by others while the run goes on.
struct RequestCounts {
  std::atomic<int64_t> sent{0};         // requests put on the wire
  std::atomic<int64_t> rateLimited{0};  // answers with status 429 or code "50011"
};

// Whether an answer says the exchange's rate limit was hit.
bool saysRateLimited(long status, std::string_view code);

// One candle series of inst at bar size bar, of limit candles (paged as
// candle_paging.h says when limit > 300), each page's answer kept in the
// result's body. On "candles too few: %d" the sorted (short) series comes
// back along with the error. counts, when given, takes every request and
// rate-limited answer of the series.
CandlesResult fetchOKXCandles(HttpClient& client, std::string_view inst, std::string_view bar,
                              int64_t limit, RequestCounts* counts = nullptr);

// One candle series paged as opts say: page after page, each with the
// candle request's three attempts and pauses; a page that fails three
// times fails the series with that page's last error, and nothing of the
// series is used. No pause between pages.
// onPage, when given, is called after each page is taken, with the request
// it answered and its decoded answer (a caller that adds pages of its own).
using PageHook =
    std::function<void(CandlePaging& paging, const PageRequest& asked, const CandleResp& env)>;
CandlesResult fetchCandlePages(HttpClient& client, std::string_view inst, std::string_view bar,
                               const PagingOptions& opts, RequestCounts* counts = nullptr,
                               const PageHook& onPage = nullptr);

// The pieces of fetchOKXCandles, for callers that send the requests or
// obtain the answers themselves.

// The candle request's address (page 1 of a series).
std::string candleURL(std::string_view inst, std::string_view bar, int64_t limit);

// The address of a page of a series.
std::string pageURL(std::string_view inst, std::string_view bar, const PageRequest& page);

// Judges one candle attempt's answer: the transport's error, or the
// judgement of its body (judgeCandleBody, candle_answer.h), which decodes it
// into *env and returns "" when it ends the download as a success (code
// "0"). The series of the answer then comes from candlesFromAnswer.
std::string judgeCandleAnswer(const HttpResponse& resp, CandleResp* env);

// Percent-encodes s as a URL query value.
std::string queryEscape(std::string_view s);

// Pauses for ms milliseconds.
void sleepMillis(int64_t ms);

}  // namespace corvane
