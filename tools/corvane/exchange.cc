// The exchange data client: libcurl transport with a process-wide connection
// pool, the instrument request with its retries, and the candle download.

#include "exchange.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "envelope.h"

namespace corvane {

namespace {

constexpr char kUserAgent[] = "corvane/1.0";
constexpr char kDefaultBase[] = "https://www.okx.com";
constexpr long kConnectTimeoutMs = 30000;
constexpr long kTLSHandshakeTimeoutMs = 10000;
constexpr long kInstrumentDeadlineMs = 35000;
constexpr int kAttempts = 3;
constexpr int64_t kInstrumentPauseStepMs = 700;
constexpr int64_t kCandlePauseStepMs = 500;
constexpr size_t kMinCandles = 80;
constexpr size_t kInitialBodyBytes = 64 * 1024;

// The one pool of open connections (with DNS and TLS session caches) that
// every client of the process shares. Created on first use; the run is
// single-threaded, so no locking is needed.
CURLSH* sharedPool() {
  static CURLSH* pool = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURLSH* sh = curl_share_init();
    if (sh != nullptr) {
      curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    return sh;
  }();
  return pool;
}

const char* envOr(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v == nullptr || *v == '\0') v = std::getenv(lower);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  HttpResponse* resp = nullptr;
  long errorBodyLimit = -1;
  bool stoppedAtLimit = false;  // a non-2xx excerpt is complete
  bool tooLarge = false;
  bool connected = false;       // TCP and TLS are up, the request is on its way
  bool sawLocation = false;     // the current header block carries a Location
  bool finalHeaders = false;    // the headers of the last answer of the chain are in
  bool compressed = false;      // the answer's Content-Length counts compressed bytes
  std::chrono::steady_clock::time_point start;
};

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  Transfer* t = static_cast<Transfer*>(userdata);
  size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (t->errorBodyLimit >= 0 && (status < 200 || status > 299)) {
    size_t room = static_cast<size_t>(t->errorBodyLimit) - std::min(t->resp->body.size(), static_cast<size_t>(t->errorBodyLimit));
    t->resp->body.append(data, std::min(n, room));
    if (n >= room) {
      t->stoppedAtLimit = true;
      return n == room ? n : 0;  // stop reading once the excerpt is complete
    }
    return n;
  }
  curl_off_t announced = -1;
  if (t->resp->body.empty()) {
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    // A candle answer inflates to about 30 KB: start with room for it.
    t->resp->body.reserve(kInitialBodyBytes);
  }
  if (t->resp->body.size() + n > kMaxBodyBytes ||
      (announced > 0 && static_cast<size_t>(announced) > kMaxBodyBytes && !t->compressed)) {
    t->tooLarge = true;
    return 0;
  }
  t->resp->body.append(data, n);
  return n;
}

// Notes when the headers of the answer that ends the redirect chain are
// complete, so a failure after that point is a failure to read the body.
size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  Transfer* t = static_cast<Transfer*>(userdata);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->sawLocation = false;
    t->compressed = false;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    bool interim = status >= 100 && status <= 199;
    bool redirect = status >= 300 && status <= 399 && t->sawLocation;
    if (!interim && !redirect) t->finalHeaders = true;
  } else {
    std::string name(line.substr(0, line.find(':')));
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name == "location") t->sawLocation = true;
    if (name == "content-encoding") t->compressed = true;
  }
  return size * count;
}

int onPrereq(void* userdata, char*, char*, int, int) {
  static_cast<Transfer*>(userdata)->connected = true;
  return CURL_PREREQFUNC_OK;
}

// Bounds the TLS handshake: once the TCP connection stands, the handshake
// has 10 seconds until the request can be sent.
int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  Transfer* t = static_cast<Transfer*>(userdata);
  if (t->connected) return 0;
  curl_off_t connectUs = 0;
  if (curl_easy_getinfo(t->easy, CURLINFO_CONNECT_TIME_T, &connectUs) != CURLE_OK || connectUs <= 0) {
    return 0;
  }
  auto elapsed = std::chrono::steady_clock::now() - t->start;
  auto elapsedUs = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  return (elapsedUs - connectUs > kTLSHandshakeTimeoutMs * 1000) ? 1 : 0;
}

void applyTransportSettings(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_SHARE, sharedPool());
  curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);

  // Trust the system's authorities, or the bundle the environment names,
  // as OpenSSL-based tools do.
  const char* certFile = std::getenv("SSL_CERT_FILE");
  const char* certDir = std::getenv("SSL_CERT_DIR");
  if ((certFile != nullptr && *certFile) || (certDir != nullptr && *certDir)) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, (certFile != nullptr && *certFile) ? certFile : nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, (certDir != nullptr && *certDir) ? certDir : nullptr);
  }

  // Only HTTPS_PROXY and NO_PROXY count (not ALL_PROXY, which libcurl
  // would otherwise read on its own).
  const char* proxy = envOr("HTTPS_PROXY", "https_proxy");
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy != nullptr ? proxy : "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, envOr("NO_PROXY", "no_proxy"));
}

std::string curlErrorText(CURLcode rc, const char* detail) {
  if (detail != nullptr && *detail != '\0') return detail;
  return curl_easy_strerror(rc);
}

std::string okxError(const std::string& code, const std::string& msg) {
  return "okx code=" + code + " msg=" + msg;
}

}  // namespace

std::string apiBase() {
  const char* v = std::getenv("CORVANE_API_BASE");
  std::string base = (v != nullptr && *v != '\0') ? v : kDefaultBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

HttpClient newHttpClient(long timeoutMs) {
  HttpClient c;
  sharedPool();
  c.easy = curl_easy_init();
  c.timeoutMs = timeoutMs;
  return c;
}

void closeHttpClient(HttpClient& client) {
  if (client.easy != nullptr) curl_easy_cleanup(client.easy);
  client.easy = nullptr;
}

HttpResponse httpGet(HttpClient& client, const std::string& url, const GetOptions& opts) {
  HttpResponse resp;
  if (client.easy == nullptr) {
    resp.err = "http client unavailable";
    return resp;
  }
  CURL* easy = client.easy;
  curl_easy_reset(easy);
  applyTransportSettings(easy);

  Transfer t;
  t.easy = easy;
  t.resp = &resp;
  t.errorBodyLimit = opts.errorBodyLimit;
  t.start = std::chrono::steady_clock::now();
  char errbuf[CURL_ERROR_SIZE] = {0};

  long timeoutMs = opts.deadlineMs > 0 ? opts.deadlineMs : client.timeoutMs;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

  CURLcode rc = curl_easy_perform(easy);
  if (rc == CURLE_OK || t.finalHeaders) {
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &resp.status);
  }
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stoppedAtLimit)) return resp;
  if (t.tooLarge) {
    resp.err = "response body too large";
  } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
    resp.err = "tls handshake timeout";
  } else {
    resp.err = curlErrorText(rc, errbuf);
  }
  return resp;
}

void sleepMillis(int64_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string getJSON(const std::string& url,
                    const std::function<std::string(std::string_view body)>& decode) {
  static HttpClient client = newHttpClient(0);  // the shared client: no time-out of its own
  std::string last;
  for (int attempt = 1; attempt <= kAttempts; attempt++) {
    GetOptions opts;
    opts.deadlineMs = kInstrumentDeadlineMs;
    opts.errorBodyLimit = 200;
    HttpResponse resp = httpGet(client, url, opts);
    bool success2xx = resp.status >= 200 && resp.status <= 299;
    if (resp.status == 0 || (success2xx && !resp.err.empty())) {
      last = resp.err;
    } else if (success2xx) {
      last = decode(resp.body);
      if (last.empty()) return "";
    } else {
      // A read error while taking the excerpt is ignored: what arrived counts.
      last = "http " + std::to_string(resp.status) + " " + resp.body;
    }
    sleepMillis(attempt * kInstrumentPauseStepMs);
  }
  return last;
}

InstrumentsResult fetchInstruments() {
  InstrumentsResult result;
  InstrumentResp env;
  std::string err = getJSON(apiBase() + "/api/v5/public/instruments?instType=SWAP",
                            [&env](std::string_view body) { return decodeInstrumentResp(body, &env); });
  if (!err.empty()) {
    result.err = err;
    return result;
  }
  if (env.Code != "0") {
    result.err = okxError(env.Code, env.Msg);
    return result;
  }
  result.instruments = std::move(env.Data);
  return result;
}

std::string queryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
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
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

namespace {

std::vector<Candle> candlesFromRows(const std::vector<std::vector<std::string>>& rows) {
  std::vector<Candle> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    if (row.size() < 6) continue;
    ParsedCandle p = parseCandle(row);
    if (p.ok) out.push_back(p.candle);
  }
  std::sort(out.begin(), out.end(),
            [](const Candle& a, const Candle& b) { return a.OpenTime < b.OpenTime; });
  return out;
}

}  // namespace

CandlesResult fetchOKXCandles(HttpClient& client, std::string_view inst, std::string_view bar,
                              int64_t limit) {
  const std::string url = apiBase() + "/api/v5/market/candles?instId=" + queryEscape(inst) +
                          "&bar=" + queryEscape(bar) + "&limit=" + std::to_string(limit);
  CandlesResult result;
  for (int attempt = 1; attempt <= kAttempts; attempt++) {
    HttpResponse resp = httpGet(client, url, GetOptions{});
    if (!resp.err.empty()) {
      result.err = resp.err;
    } else {
      // The status code is not examined: every answer's body is decoded.
      CandleResp env;
      std::string decodeErr = decodeCandleResp(resp.body, &env);
      if (decodeErr.empty() && env.Code == "0") {
        result.err.clear();
        result.candles = candlesFromRows(env.Data);
        if (result.candles.size() < kMinCandles) {
          result.err = "candles too few: " + std::to_string(result.candles.size());
        }
        return result;
      }
      result.err = decodeErr.empty() ? okxError(env.Code, env.Msg) : decodeErr;
    }
    sleepMillis(attempt * kCandlePauseStepMs);
  }
  return result;
}

}  // namespace corvane
