// The exchange client against the fake exchange over real HTTPS on loopback:
// the instrument request (status test, excerpt, retries and pauses, reader
// rules, redirects, gzip) and the candle download (rows, sorting, refusals).

#include "exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_exchange.h"

namespace corvane {
namespace {

using nlohmann::json;

// Points the client at a fake exchange for the length of a test.
struct ExchangeEnv {
  FakeExchange ex;
  explicit ExchangeEnv(const json& script, const std::string& cert = "server")
      : ex(startFakeExchange(script.dump(), cert)) {
    setenv("CORVANE_API_BASE", ex.baseUrl.c_str(), 1);
    setenv("SSL_CERT_FILE", ex.caFile.c_str(), 1);
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "SSL_CERT_DIR"}) {
      unsetenv(v);
    }
  }
  ~ExchangeEnv() { stopFakeExchange(ex); }
  std::vector<json> requests() const {
    std::vector<json> out;
    for (const json& e : readFakeExchangeLog(ex)) {
      if (e.value("event", "") == "request") out.push_back(e);
    }
    return out;
  }
  std::vector<json> connects() const {
    std::vector<json> out;
    for (const json& e : readFakeExchangeLog(ex)) {
      if (e.value("event", "") == "connect") out.push_back(e);
    }
    return out;
  }
};

const char kInstrumentsPath[] = "/api/v5/public/instruments";
const char kCandlesPath[] = "/api/v5/market/candles";

json route(const std::string& path, const json& responses, const json& query = json::object()) {
  return {{"path", path}, {"query", query}, {"responses", responses}};
}

json script(const std::vector<json>& routes) { return {{"routes", routes}}; }

json instrument(const std::string& id) {
  return {{"instId", id}, {"state", "live"}, {"settleCcy", "USDT"}, {"ctType", "linear"}};
}

json okEnvelope(const json& data) { return {{"code", "0"}, {"msg", ""}, {"data", data}}; }

// Seconds between consecutive requests of the log.
std::vector<double> gaps(const std::vector<json>& requests) {
  std::vector<double> out;
  for (size_t i = 1; i < requests.size(); i++) {
    out.push_back(requests[i]["t"].get<double>() - requests[i - 1]["t"].get<double>());
  }
  return out;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct InstrumentCase {
  const char* name;
  json responses;
  std::string wantErr;  // exact error; empty: success
  size_t wantInstruments;
  size_t wantRequests;
};

void PrintTo(const InstrumentCase& tc, std::ostream* os) { *os << tc.name; }

class InstrumentRequestTest : public ::testing::TestWithParam<InstrumentCase> {};

TEST_P(InstrumentRequestTest, Outcome) {
  const InstrumentCase& tc = GetParam();
  ExchangeEnv env(script({route(kInstrumentsPath, tc.responses, {{"instType", "SWAP"}})}));
  ASSERT_GT(env.ex.pid, 0) << env.ex.error;
  auto start = std::chrono::steady_clock::now();
  InstrumentsResult got = fetchInstruments();
  double elapsed = secondsSince(start);

  EXPECT_EQ(got.err, tc.wantErr);
  EXPECT_EQ(got.instruments.size(), tc.wantInstruments);
  std::vector<json> reqs = env.requests();
  ASSERT_EQ(reqs.size(), tc.wantRequests);
  for (const json& r : reqs) {
    EXPECT_EQ(r["headers"].value("user-agent", ""), "corvane/1.0");
    EXPECT_NE(r["headers"].value("accept-encoding", "").find("gzip"), std::string::npos);
  }

  // Pauses of 0.7 s and 1.4 s between failed attempts, and 2.1 s after the
  // third before the error comes back.
  std::vector<double> between = gaps(reqs);
  for (size_t i = 0; i < between.size(); i++) EXPECT_GE(between[i], 0.7 * (i + 1) - 0.01);
  if (tc.wantRequests == 3 && !tc.wantErr.empty()) {
    EXPECT_GE(elapsed, 4.2);
  }
  if (tc.wantRequests == 1) {
    EXPECT_LT(elapsed, 0.7);
  }
}

const std::string k1000(1000, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, InstrumentRequestTest,
    ::testing::Values(
        InstrumentCase{"Success", json::array({{{"json", okEnvelope(json::array({instrument("BTC-USDT-SWAP"),
                                                                     instrument("ETH-USDT-SWAP")}))}}}),
                       "", 2, 1},
        InstrumentCase{"EmptyList", json::array({{{"json", okEnvelope(json::array())}}}), "", 0, 1},
        InstrumentCase{"NonZeroCodeOnce",
                       json::array({{{"json", {{"code", "50011"}, {"msg", "Too Many Requests"}}}}}),
                       "okx code=50011 msg=Too Many Requests", 0, 1},
        InstrumentCase{"MissingCode", json::array({{{"json", {{"msg", "m"}, {"data", json::array()}}}}}),
                       "okx code= msg=m", 0, 1},
        InstrumentCase{"Status503EmptyBody", json::array({{{"status", 503}, {"body", ""}}}),
                       "http 503 ", 0, 3},
        InstrumentCase{"Status429QuotesOnly200Bytes",
                       json::array({{{"status", 429}, {"body", std::string(1000, 'r')}}}),
                       "http 429 " + std::string(200, 'r'), 0, 3},
        InstrumentCase{"Status500WithGoodEnvelope",
                       json::array({{{"status", 500}, {"json", okEnvelope(json::array())}}}),
                       "http 500 {\"code\":\"0\",\"data\":[],\"msg\":\"\"}", 0, 3},
        InstrumentCase{"FailThenSucceed",
                       json::array({{{"status", 502}, {"body", "bad gateway"}},
                                    {{"json", okEnvelope(json::array({instrument("A-USDT-SWAP")}))}}}),
                       "", 1, 2},
        InstrumentCase{"CapitalisedMembersAndTrailingGarbage",
                       json::array({{{"body",
                                      "{\"CODE\":\"0\",\"Msg\":\"\",\"DATA\":[{\"INSTID\":\"X-USDT-SWAP\","
                                      "\"State\":\"live\",\"unknown\":{\"a\":[1,2]}}]} trailing <html>"}}}),
                       "", 1, 1},
        InstrumentCase{"GzipAnswer",
                       json::array({{{"gzip", true}, {"json", okEnvelope(json::array({instrument("G-USDT-SWAP")}))}}}),
                       "", 1, 1}),
    [](const ::testing::TestParamInfo<InstrumentCase>& info) { return std::string(info.param.name); });

// A 200 or 204 answer without a body is a reader error and is retried.
TEST(InstrumentRequest, EmptyBodiesAreRetried) {
  ExchangeEnv env(script({route(kInstrumentsPath, json::array({{{"status", 200}, {"body", ""}},
                                                               {{"status", 204}}}))}));
  ASSERT_GT(env.ex.pid, 0) << env.ex.error;
  InstrumentsResult got = fetchInstruments();
  EXPECT_FALSE(got.err.empty());
  EXPECT_EQ(got.err.find("http "), std::string::npos) << got.err;
  EXPECT_EQ(env.requests().size(), 3u);
}

TEST(InstrumentRequest, RedirectIsFollowedWithUserAgent) {
  ExchangeEnv env(script({
      route(kInstrumentsPath, json::array({{{"redirect", "/moved/instruments"}}})),
      route("/moved/instruments", json::array({{{"json", okEnvelope(json::array({instrument("R-USDT-SWAP")}))}}})),
  }));
  ASSERT_GT(env.ex.pid, 0) << env.ex.error;
  InstrumentsResult got = fetchInstruments();
  ASSERT_EQ(got.err, "");
  ASSERT_EQ(got.instruments.size(), 1u);
  EXPECT_EQ(got.instruments[0].InstID, "R-USDT-SWAP");
  std::vector<json> reqs = env.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["path"], "/moved/instruments");
  for (const json& r : reqs) EXPECT_EQ(r["headers"].value("user-agent", ""), "corvane/1.0");
}

// The body kept from a download reads back to the same list; other bodies
// fail as the download's answer would.
TEST(InstrumentRequest, KeptBodyReadsBackToTheSameList) {
  ExchangeEnv env(script({route(kInstrumentsPath, json::array({{{"json", okEnvelope(json::array(
      {instrument("B-USDT-SWAP"), instrument("A-USDT-SWAP")}))}}}))}));
  ASSERT_GT(env.ex.pid, 0) << env.ex.error;
  InstrumentsResult got = fetchInstruments();
  ASSERT_EQ(got.err, "");
  InstrumentsResult back = instrumentsFromBody(got.body);
  EXPECT_EQ(back.err, "");
  ASSERT_EQ(back.instruments.size(), 2u);
  EXPECT_EQ(back.instruments[0].InstID, "B-USDT-SWAP");
  EXPECT_EQ(back.instruments[1].InstID, "A-USDT-SWAP");
  EXPECT_EQ(back.body, "");

  EXPECT_EQ(instrumentsFromBody(R"({"code":"51000","msg":"no","data":[]})").err,
            "okx code=51000 msg=no");
  EXPECT_NE(instrumentsFromBody("{\"code\":\"0\",").err, "");
}

// Ten redirects in a row are followed; the eleventh fails the attempt.
TEST(InstrumentRequest, ElevenRedirectsFail) {
  std::vector<json> routes;
  routes.push_back(route(kInstrumentsPath, json::array({{{"redirect", "/r/1"}}})));
  for (int i = 1; i <= 11; i++) {
    routes.push_back(route("/r/" + std::to_string(i),
                           json::array({{{"redirect", "/r/" + std::to_string(i + 1)}}})));
  }
  routes.push_back(route("/r/12", json::array({{{"json", okEnvelope(json::array())}}})));
  ExchangeEnv env(script(routes));
  ASSERT_GT(env.ex.pid, 0) << env.ex.error;
  InstrumentsResult got = fetchInstruments();
  // libcurl's own words, which the concurrent download repeats when it
  // follows the hops itself.
  EXPECT_EQ(got.err, tooManyRedirectsError());
  // Each attempt: the first request and ten redirects.
  EXPECT_EQ(env.requests().size(), 3u * 11u);

  // Exactly ten redirects succeed.
  routes.erase(routes.begin());
  routes.insert(routes.begin(), route(kInstrumentsPath, json::array({{{"redirect", "/r/3"}}})));
  ExchangeEnv ten(script(routes));
  ASSERT_GT(ten.ex.pid, 0) << ten.ex.error;
  EXPECT_EQ(fetchInstruments().err, "");
}

// Candle rows of the exchange: [time, open, high, low, close, volume, ...].
json row(int64_t t, const std::string& close, const std::string& high = "") {
  std::string h = high.empty() ? close : high;
  return json::array({std::to_string(t), close, h, close, close, "10", "1", "2", "1"});
}

json rows(int n, int64_t start = 1700000000000, int64_t step = 60000) {
  json out = json::array();
  for (int i = 0; i < n; i++) out.push_back(row(start + i * step, std::to_string(100 + i)));
  return out;
}

CandlesResult fetchWith(const ExchangeEnv&, const std::string& inst = "BTC-USDT-SWAP",
                        const std::string& bar = "1m") {
  HttpClient client = newHttpClient(20000);
  CandlesResult got = fetchOKXCandles(client, inst, bar, 300);
  closeHttpClient(client);
  return got;
}

TEST(CandleDownload, RowsBecomeASortedSeries) {
  json data = rows(80);
  // Newest first, as the exchange sends them, plus rows that must be skipped
  // or kept: a five-string row, a bad High, a fractional and an exponent
  // time, a NaN close and a duplicated time.
  std::reverse(data.begin(), data.end());
  data.push_back(json::array({"1600000000000", "1", "1", "1", "1"}));
  data.push_back(row(1600000000001, "5", "high?"));
  data.push_back(json::array({"1600000000000.5", "1", "1", "1", "1", "1"}));
  data.push_back(json::array({"16e11", "1", "1", "1", "1", "1"}));
  data.push_back(json::array({"1700000000000", "7", "7", "7", "NaN", "1"}));
  ExchangeEnv env(script({route(kCandlesPath, json::array({{{"json", okEnvelope(data)}}}))}));
  ASSERT_GT(env.ex.pid, 0) << env.ex.error;
  CandlesResult got = fetchWith(env);
  ASSERT_EQ(got.err, "");
  ASSERT_EQ(got.candles.size(), 81u);
  for (size_t i = 1; i < got.candles.size(); i++) {
    EXPECT_LE(got.candles[i - 1].OpenTime, got.candles[i].OpenTime);
  }
  // The duplicated first time: both candles stay, one with a NaN close.
  EXPECT_EQ(got.candles[0].OpenTime, 1700000000000);
  EXPECT_EQ(got.candles[1].OpenTime, 1700000000000);
  EXPECT_TRUE(std::isnan(got.candles[0].Close) != std::isnan(got.candles[1].Close));
  EXPECT_EQ(got.candles.back().OpenTime, 1700000000000 + 79 * 60000);
  EXPECT_EQ(got.candles.back().Close, 179);
  EXPECT_EQ(got.candles.back().Volume, 10);

  std::vector<json> reqs = env.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["raw_target"], "/api/v5/market/candles?instId=BTC-USDT-SWAP&bar=1m&limit=300");
  EXPECT_EQ(reqs[0]["headers"].value("user-agent", ""), "corvane/1.0");
}

TEST(CandleDownload, TooFewCandles) {
  struct Case {
    json data;
    std::string err;
    size_t candles;
  };
  // 79 usable rows (one of nine strings among them), and none at all.
  json nine = rows(79);
  nine[0].push_back("extra");
  for (const Case& tc : {Case{nine, "candles too few: 79", 79}, Case{json::array(), "candles too few: 0", 0}}) {
    ExchangeEnv env(script({route(kCandlesPath, json::array({{{"json", okEnvelope(tc.data)}}}))}));
    ASSERT_GT(env.ex.pid, 0) << env.ex.error;
    auto start = std::chrono::steady_clock::now();
    CandlesResult got = fetchWith(env);
    EXPECT_EQ(got.err, tc.err);
    EXPECT_EQ(got.candles.size(), tc.candles);
    EXPECT_EQ(env.requests().size(), 1u);  // not retried
    EXPECT_LT(secondsSince(start), 0.5);   // no pause
  }
}

TEST(CandleDownload, StatusIsNotExamined) {
  ExchangeEnv env(script({route(kCandlesPath, json::array({{{"status", 503}, {"json", okEnvelope(rows(80))}}}))}));
  ASSERT_GT(env.ex.pid, 0) << env.ex.error;
  CandlesResult got = fetchWith(env);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.candles.size(), 80u);
}

TEST(CandleDownload, FailedAttemptsPauseAndReportTheLast) {
  ExchangeEnv env(script({route(kCandlesPath, json::array({
      {{"json", {{"code", "50011"}, {"msg", "first"}}}},
      {{"status", 200}, {"body", "<html>busy</html>"}},
      {{"json", {{"code", "50013"}, {"msg", "Systems are busy"}}}},
  }))}));
  ASSERT_GT(env.ex.pid, 0) << env.ex.error;
  auto start = std::chrono::steady_clock::now();
  CandlesResult got = fetchWith(env);
  double elapsed = secondsSince(start);
  EXPECT_EQ(got.err, "okx code=50013 msg=Systems are busy");
  EXPECT_TRUE(got.candles.empty());
  std::vector<json> reqs = env.requests();
  ASSERT_EQ(reqs.size(), 3u);
  std::vector<double> between = gaps(reqs);
  EXPECT_GE(between[0], 0.5 - 0.01);
  EXPECT_GE(between[1], 1.0 - 0.01);
  EXPECT_GE(elapsed, 3.0);
}

TEST(CandleDownload, QueryValuesArePercentEncoded) {
  ExchangeEnv env(script({}));
  ASSERT_GT(env.ex.pid, 0) << env.ex.error;
  HttpClient client = newHttpClient(20000);
  fetchOKXCandles(client, "A B&C/D", "1H", 300);
  closeHttpClient(client);
  std::vector<json> reqs = env.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0]["raw_target"], "/api/v5/market/candles?instId=A+B%26C%2FD&bar=1H&limit=300");
}

// A market of 2,000 one-minute candles per symbol; the candles endpoint
// keeps the newest 1,440. Candle k (0 .. 1999) opens at kMarketEnd - (2000 - k) minutes.
constexpr int64_t kMarketEnd = 1796083200000;
std::string openOf(int64_t k) { return std::to_string(kMarketEnd - (2000 - k) * 60000); }

json deepMarket() {
  return {{"seed", 7}, {"symbols", 1}, {"extra_instruments", false}, {"candles", 2000}};
}

std::string pageTarget(const std::string& path, const std::string& inst, int64_t afterK,
                       int64_t limit) {
  std::string t = path + "?instId=" + inst + "&bar=1m";
  if (afterK >= 0) t += "&after=" + openOf(afterK);
  return t + "&limit=" + std::to_string(limit);
}

// Deep series page back from the candles endpoint to the history endpoint
// past its horizon, and a page that fails three times fails the series.
TEST(CandleDownload, DeepSeriesArePagedBackAcrossTheHorizon) {
  const std::string history = "/api/v5/market/history-candles";
  ExchangeEnv env(json{{"routes", json::array({route(history,
                                                     json::array({{{"json", {{"code", "50013"},
                                                                             {"msg", "busy"}}}}}),
                                                     {{"after", openOf(460)}})})},
                       {"market", deepMarket()}});
  ASSERT_GT(env.ex.pid, 0) << env.ex.error;
  InstrumentsResult list = fetchInstruments();
  ASSERT_EQ(list.err, "");
  const std::string inst = list.instruments.at(0).InstID;
  HttpClient client = newHttpClient(20000);
  RequestCounts counts;
  CandlesResult exact = fetchOKXCandles(client, inst, "1m", 1440, &counts);
  CandlesResult past = fetchOKXCandles(client, inst, "1m", 1500, &counts);
  CandlesResult failed = fetchOKXCandles(client, inst, "1m", 1600, &counts);
  closeHttpClient(client);

  ASSERT_EQ(exact.err, "");
  ASSERT_EQ(exact.candles.size(), 1440u);
  EXPECT_EQ(std::to_string(exact.candles.front().OpenTime), openOf(560));
  ASSERT_EQ(past.err, "");
  ASSERT_EQ(past.candles.size(), 1500u);
  EXPECT_EQ(std::to_string(past.candles.front().OpenTime), openOf(500));
  EXPECT_EQ(std::to_string(past.candles.back().OpenTime), openOf(1999));
  for (size_t i = 1; i < past.candles.size(); i++) {
    EXPECT_EQ(past.candles[i].OpenTime - past.candles[i - 1].OpenTime, 60000);
  }
  EXPECT_EQ(failed.err, "okx code=50013 msg=busy");
  EXPECT_TRUE(failed.candles.empty());

  std::vector<std::string> targets;
  for (const json& r : env.requests()) {
    if (r["path"] != kInstrumentsPath) targets.push_back(r["raw_target"]);
  }
  std::vector<std::string> want;
  const std::vector<std::pair<int64_t, int64_t>> candlePages = {
      {-1, 300}, {1700, 300}, {1400, 300}, {1100, 300}};
  // 1,440: the fifth page asks for the 240 left, all within the horizon.
  for (auto [after, limit] : candlePages) want.push_back(pageTarget(kCandlesPath, inst, after, limit));
  want.push_back(pageTarget(kCandlesPath, inst, 800, 240));
  // 1,500: the fifth page is short (240 of 300), the history endpoint
  // gives the last 60.
  for (auto [after, limit] : candlePages) want.push_back(pageTarget(kCandlesPath, inst, after, limit));
  want.push_back(pageTarget(kCandlesPath, inst, 800, 300));
  want.push_back(pageTarget(history, inst, 560, 60));
  // 1,600: the history page after 560 brings 100 (460 .. 559), the next
  // one fails three times.
  for (auto [after, limit] : candlePages) want.push_back(pageTarget(kCandlesPath, inst, after, limit));
  want.push_back(pageTarget(kCandlesPath, inst, 800, 300));
  want.push_back(pageTarget(history, inst, 560, 100));
  for (int attempt = 0; attempt < 3; attempt++) want.push_back(pageTarget(history, inst, 460, 60));
  EXPECT_EQ(targets, want);
  EXPECT_EQ(counts.sent.load(), static_cast<int64_t>(want.size()));
}

// The sweep's client gives a request 20 seconds in all: a body that stalls
// fails the attempt, and the next attempt succeeds.
TEST(CandleDownload, StalledBodyTimesOut) {
  ExchangeEnv env(script({route(kCandlesPath, json::array({
      {{"json", okEnvelope(rows(80))}, {"stall_after_bytes", 100}, {"stall_ms", -1}},
      {{"json", okEnvelope(rows(80))}},
  }))}));
  ASSERT_GT(env.ex.pid, 0) << env.ex.error;
  auto start = std::chrono::steady_clock::now();
  CandlesResult got = fetchWith(env);
  double elapsed = secondsSince(start);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.candles.size(), 80u);
  EXPECT_GE(elapsed, 20.5);
  EXPECT_LT(elapsed, 30);
  EXPECT_EQ(env.requests().size(), 2u);
}

// Requests of both clients share one pool: one TCP connection serves the
// instrument list and every candle request.
TEST(ConnectionPool, OneConnectionForAllRequests) {
  ExchangeEnv env(script({
      route(kInstrumentsPath, json::array({{{"json", okEnvelope(json::array({instrument("P-USDT-SWAP")}))}}})),
      route(kCandlesPath, json::array({{{"json", okEnvelope(rows(80))}}})),
  }));
  ASSERT_GT(env.ex.pid, 0) << env.ex.error;
  // Drop connections of earlier tests' clients by using a fresh server.
  ASSERT_EQ(fetchInstruments().err, "");
  HttpClient client = newHttpClient(20000);
  for (int i = 0; i < 3; i++) EXPECT_EQ(fetchOKXCandles(client, "P-USDT-SWAP", "5m", 300).err, "");
  closeHttpClient(client);
  EXPECT_EQ(env.requests().size(), 4u);
  EXPECT_EQ(env.connects().size(), 1u);
}

}  // namespace
}  // namespace corvane
