// Tests of the fake exchange harness itself, with libcurl used directly:
// the server starts, answers its script over verified HTTPS, logs what it
// saw and stops.

#include "fake_exchange.h"

#include <curl/curl.h>
#include <signal.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace corvane {
namespace {

// libcurl write callback that appends each chunk to the std::string given as WRITEDATA; returning
// size * count reports every byte as taken, and any other count would make curl abort the
// transfer.
size_t appendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct Answer {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// One GET on handle (reused across calls, so its connection is kept).
Answer fetch(CURL* handle, const FakeExchange& ex, const std::string& target) {
  // A fresh Answer per call, so the body never carries bytes from an earlier fetch on the same
  // handle.
  Answer answer;
  std::string url = ex.baseUrl + target;
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_CAINFO, ex.caFile.c_str());
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "corvane/1.0");
  // Keeps any proxy set in the environment from intercepting the connection to 127.0.0.1.
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer.body);
  answer.code = curl_easy_perform(handle);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

TEST(FakeExchangeHarness, ServesScriptLogsRequestsAndStops) {
  // Route 0 answers its first hit with 503 "busy" and its second with the JSON object, which the
  // test expects back in compact form.
  FakeExchange ex = startFakeExchange(R"({"routes": [
      {"path": "/api/v5/public/instruments", "query": {"instType": "SWAP"},
       "responses": [{"status": 503, "body": "busy"},
                     {"json": {"code": "0", "msg": "", "data": []}}]}]})");
  ASSERT_NE(ex.pid, -1) << ex.error;
  // Declared after the ASSERT so it only guards a started server; the explicit stop below is fine
  // because stopping twice is harmless.
  FakeExchangeScope stopAtEnd{ex};
  EXPECT_EQ(ex.baseUrl, "https://127.0.0.1:" + std::to_string(ex.port));

  CURL* handle = curl_easy_init();
  ASSERT_NE(handle, nullptr);
  // All three fetches share one handle, so curl keeps one connection, which the log checks below
  // rely on.
  Answer first = fetch(handle, ex, "/api/v5/public/instruments?instType=SWAP");
  Answer second = fetch(handle, ex, "/api/v5/public/instruments?instType=SWAP");
  Answer unrouted = fetch(handle, ex, "/api/v5/market/candles?instId=X");
  curl_easy_cleanup(handle);

  ASSERT_EQ(first.code, CURLE_OK) << curl_easy_strerror(first.code);
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.body, "busy");
  ASSERT_EQ(second.code, CURLE_OK);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, R"({"code":"0","msg":"","data":[]})");
  EXPECT_EQ(unrouted.status, 404);
  EXPECT_EQ(unrouted.body, R"({"code":"404","msg":"no route"})");

  // Saved first, because stopFakeExchange sets ex.pid to -1.
  pid_t pid = ex.pid;
  stopFakeExchange(ex);
  EXPECT_EQ(ex.pid, -1);
  // Signal 0 only tests whether the pid exists; an unreaped zombie would still exist, so ESRCH
  // shows the child was reaped.
  EXPECT_EQ(kill(pid, 0), -1);  // reaped, not a zombie
  EXPECT_EQ(errno, ESRCH);

  // The log outlives the server. All three requests used one connection.
  std::vector<nlohmann::json> log = readFakeExchangeLog(ex);
  // At least one connect, one tls and three request events.
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(log[0]["event"], "connect");
  EXPECT_EQ(log[1]["event"], "tls");
  EXPECT_EQ(log[1]["alpn"], "http/1.1");  // curl offers h2 as well
  std::vector<nlohmann::json> requests = fakeExchangeRequests(ex);
  ASSERT_EQ(requests.size(), 3u);
  for (const nlohmann::json& r : requests) {
    EXPECT_EQ(r["conn"], log[0]["conn"]);
    EXPECT_EQ(r["method"], "GET");
    EXPECT_EQ(r["headers"]["user-agent"], "corvane/1.0");
  }
  EXPECT_EQ(requests[0]["query"], nlohmann::json({{"instType", "SWAP"}}));
  EXPECT_EQ(requests[0]["raw_target"],
            "/api/v5/public/instruments?instType=SWAP");
  // route is the index into the script's routes and attempt counts hits on that route (1, then 2);
  // the unrouted request has a null route.
  EXPECT_EQ(requests[0]["route"], 0);
  EXPECT_EQ(requests[0]["attempt"], 1);
  EXPECT_EQ(requests[1]["attempt"], 2);
  EXPECT_TRUE(requests[2]["route"].is_null());
  EXPECT_EQ(fakeExchangeRequests(ex, "/api/v5/market/candles").size(), 1u);
}

TEST(FakeExchangeHarness, BadCertificatesAreRefusedByTheClient) {
  // other-host fails the name check and rogue fails the CA check, so the handshake fails and no
  // request event is logged.
  for (const char* cert : {"other-host", "rogue"}) {
    SCOPED_TRACE(cert);
    FakeExchange ex = startFakeExchange(R"({"routes": []})", cert);
    ASSERT_NE(ex.pid, -1) << ex.error;
    FakeExchangeScope stopAtEnd{ex};
    CURL* handle = curl_easy_init();
    ASSERT_NE(handle, nullptr);
    Answer answer = fetch(handle, ex, "/");
    curl_easy_cleanup(handle);
    EXPECT_EQ(answer.code, CURLE_PEER_FAILED_VERIFICATION)
        << curl_easy_strerror(answer.code);
    EXPECT_TRUE(fakeExchangeRequests(ex).empty());
  }
}

// A script that is not JSON must make the start fail with pid -1 and a non-empty error.
TEST(FakeExchangeHarness, ReportsAScriptItCannotRun) {
  FakeExchange ex = startFakeExchange("not json");
  EXPECT_EQ(ex.pid, -1);
  EXPECT_NE(ex.error, "");
  stopFakeExchange(ex);  // harmless on a server that never ran
}

}  // namespace
}  // namespace corvane
