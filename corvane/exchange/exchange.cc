// The exchange protocol over the HTTPS transport: URLs, query encoding, the
// retry loop with its per-request rules; the answers are decoded and judged
// by corvane/answers.

#include "exchange.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "envelope.h"
#include "hex.h"
#include "schema.h"

namespace corvane {

namespace {

constexpr char kDefaultBase[] = "https://www.okx.com";

// The instrument request: a deadline of its own per attempt, a client
// without time-out, a 200-byte excerpt of an error answer.
constexpr RetryRules kInstrumentRules = {
    .attempts = 3, .pauseStepMs = 700, .deadlineMs = 35000, .errorBodyLimit = 200,
    .maxBodyBytes = kInstrumentBodyCap};

}  // namespace

// The client's time-out bounds each attempt and every answer's body is
// decoded, whatever its status.
const RetryRules kCandleRules = {
    .attempts = 3, .pauseStepMs = 500, .deadlineMs = 0, .errorBodyLimit = -1,
    .maxBodyBytes = kCandleBodyCap};

std::string apiBase() {
  const char* v = std::getenv("CORVANE_API_BASE");
  std::string base = (v != nullptr && *v != '\0') ? v : kDefaultBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

void sleepMillis(int64_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string getWithRetries(HttpClient& client, const std::string& url, const RetryRules& rules,
                           const AttemptJudge& judge) {
  HttpRequest request;
  request.url = url;
  request.timeoutMs = rules.deadlineMs;
  request.errorBodyLimit = rules.errorBodyLimit;
  request.maxBodyBytes = rules.maxBodyBytes;
  std::string last;
  for (int attempt = 1; attempt <= rules.attempts; attempt++) {
    HttpResponse resp = httpGet(client, request);
    last = judge(resp);
    if (last.empty()) return "";
    sleepMillis(attempt * rules.pauseStepMs);
  }
  return last;
}

std::string getJSON(const std::string& url,
                    const std::function<std::string(std::string_view body)>& decode) {
  // No time-out of its own: each attempt's deadline bounds it.
  HttpClient client = newHttpClient(0);
  return getWithRetries(client, url, kInstrumentRules, [&decode](const HttpResponse& resp) {
    bool success2xx = resp.status >= 200 && resp.status <= 299;
    if (resp.status == 0 || (success2xx && !resp.err.empty())) return resp.err;
    if (success2xx) return decode(resp.body);
    // A read error while taking the excerpt is ignored: what arrived counts.
    return "http " + std::to_string(resp.status) + " " + resp.body;
  });
}

namespace {

// The list of a decoded answer, or its error when the code is not "0".
InstrumentsResult instrumentsFromAnswer(InstrumentResp& env) {
  InstrumentsResult result;
  if (env.Code != "0") {
    result.err = okxCodeError(env.Code, env.Msg);
    return result;
  }
  result.instruments = std::move(env.Data);
  return result;
}

}  // namespace

InstrumentsResult fetchInstruments() {
  InstrumentResp env;
  std::string body;
  std::string err = getJSON(apiBase() + "/api/v5/public/instruments?instType=SWAP",
                            [&env, &body](std::string_view answer) {
                              std::string decodeErr = decodeInstrumentResp(answer, &env);
                              if (decodeErr.empty()) body = answer;
                              return decodeErr;
                            });
  if (!err.empty()) {
    InstrumentsResult result;
    result.err = err;
    return result;
  }
  InstrumentsResult result = instrumentsFromAnswer(env);
  if (result.err.empty()) result.body = std::move(body);
  return result;
}

InstrumentsResult instrumentsFromBody(std::string_view body) {
  InstrumentResp env;
  std::string err = decodeInstrumentResp(body, &env);
  if (!err.empty()) {
    InstrumentsResult result;
    result.err = err;
    return result;
  }
  return instrumentsFromAnswer(env);
}

std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char ch : s) {
    bool unreserved = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                      (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' || ch == '.' || ch == '~';
    if (unreserved) {
      out += static_cast<char>(ch);
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kUpperHexDigits[ch >> 4];
      out += kUpperHexDigits[ch & 15];
    }
  }
  return out;
}

std::string_view barCodeFor(std::string_view interval) {
  for (size_t i = 0; i < intervals.size(); i++) {
    if (intervals[i] == interval) return barCodes[i];
  }
  return interval;
}

std::string pageURL(std::string_view inst, std::string_view bar, const PageRequest& page) {
  return apiBase() + pagePathAndQuery(queryEscape(inst), queryEscape(bar), page);
}

std::string candleURL(std::string_view inst, std::string_view bar, int64_t limit) {
  PageRequest first;
  first.limit = limit;
  return pageURL(inst, bar, first);
}

std::string judgeCandleAnswer(const HttpResponse& resp, CandleResp* env) {
  if (!resp.err.empty()) return resp.err;
  // The status code is not examined: every answer's body is decoded.
  return judgeCandleBody(resp.body, env);
}

bool saysRateLimited(long status, std::string_view code) {
  return status == 429 || code == "50011";
}

namespace {

// Counts one attempt's requests, and its answer when it says the rate limit
// was hit. The envelope of a serial download carries values over from
// earlier attempts, so the code is taken from this attempt's judgement.
void countAnswer(RequestCounts& counts, const HttpResponse& resp, const std::string& judged) {
  counts.sent += resp.requestsSent;
  constexpr std::string_view kRateLimitedCode = "okx code=50011 ";
  if (saysRateLimited(resp.status, "") || judged.compare(0, kRateLimitedCode.size(), kRateLimitedCode) == 0) {
    counts.rateLimited++;
  }
}

}  // namespace

CandlesResult fetchCandlePages(HttpClient& client, std::string_view inst, std::string_view bar,
                               const PagingOptions& opts, RequestCounts* counts,
                               const PageHook& onPage) {
  CandlePaging paging = startPaging(opts);
  CandleResp env;
  std::string body;
  while (!paging.done) {
    std::string err = getWithRetries(client, pageURL(inst, bar, paging.next), kCandleRules,
                                     [&env, &body, counts](HttpResponse& resp) {
                                       std::string judged = judgeCandleAnswer(resp, &env);
                                       if (counts != nullptr) countAnswer(*counts, resp, judged);
                                       if (judged.empty()) body = std::move(resp.body);
                                       return judged;
                                     });
    if (!err.empty()) {
      CandlesResult result;
      result.err = err;
      return result;
    }
    const PageRequest asked = paging.next;
    takePage(paging, env, body);
    if (onPage) onPage(paging, asked, env);
  }
  return pagedSeries(paging);
}

CandlesResult fetchOKXCandles(HttpClient& client, std::string_view inst, std::string_view bar,
                              int64_t limit, RequestCounts* counts) {
  PagingOptions opts;
  opts.want = limit;
  opts.keepPages = true;
  return fetchCandlePages(client, inst, bar, opts, counts);
}

}  // namespace corvane
