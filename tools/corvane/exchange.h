// The exchange data client: HTTPS requests to the exchange's public REST API
// with retries, the instrument list, and candle series.
//
// Every request goes through libcurl with certificate verification on,
// HTTP/2 offered, gzip asked for, proxies taken from HTTPS_PROXY/NO_PROXY and
// at most 10 redirects. All clients of the process draw on one shared pool of
// open connections, so a whole run can live on a single TLS connection.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "market.h"

typedef void CURL;

namespace corvane {

// The exchange's public REST base address: $CORVANE_API_BASE when set and
// not empty, else https://www.okx.com. Trailing slashes are dropped.
std::string apiBase();

// An HTTP client: one libcurl handle attached to the process-wide
// connection pool, and the overall time-out of each of its requests
// (0: none of its own).
struct HttpClient {
  CURL* easy = nullptr;
  long timeoutMs = 0;
};

HttpClient newHttpClient(long timeoutMs);
void closeHttpClient(HttpClient& client);

// The answer to one GET. err is set when sending failed or the body could
// not be read completely; status and body then hold what arrived.
struct HttpResponse {
  long status = 0;
  std::string body;
  std::string err;
};

struct GetOptions {
  long deadlineMs = 0;             // bounds the whole request; 0: the client's time-out
  long errorBodyLimit = -1;        // >= 0: read at most this much of a non-2xx body
};

// Bodies larger than this are not buffered: the request fails.
constexpr size_t kMaxBodyBytes = size_t{64} << 20;

HttpResponse httpGet(HttpClient& client, const std::string& url, const GetOptions& opts);

// One GET with the instrument request's rules: three attempts with a 35 s
// deadline each, pauses of attempt x 700 ms after every failure, a 2xx status
// required, the body handed to decode (which returns an error text or "").
// Returns the last attempt's error, or "" on success.
std::string getJSON(const std::string& url,
                    const std::function<std::string(std::string_view body)>& decode);

struct InstrumentsResult {
  std::vector<Instrument> instruments;
  std::string err;
};

// The exchange's full list of perpetual swaps, in the exchange's order.
InstrumentsResult fetchInstruments();

struct CandlesResult {
  std::vector<Candle> candles;  // ascending OpenTime
  std::string err;
};

// One candle series of inst at bar size bar. On "candles too few: %d" the
// sorted (short) series comes back along with the error.
CandlesResult fetchOKXCandles(HttpClient& client, std::string_view inst, std::string_view bar,
                              int64_t limit);

// Percent-encodes s as a URL query value.
std::string queryEscape(std::string_view s);

// Pauses for ms milliseconds.
void sleepMillis(int64_t ms);

}  // namespace corvane
