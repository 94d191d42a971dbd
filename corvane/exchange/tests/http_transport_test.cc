// The HTTPS transport over real HTTPS on loopback: HTTP/2 offered, one pool
// used by clients on two threads at once, and the TLS handshake limit on
// every new connection of a request, redirects included, judged on the
// sockets it opened and not on numbers the system gave to others since; a
// redirect left to the caller; the send gate.
//
// Every test of this binary runs with libcurl owned as main owns it: one
// HttpRuntime for the whole process.

#include "http_transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "exchange.h"
#include "fake_exchange.h"

namespace corvane {
namespace {

using nlohmann::json;

struct HttpRuntimeEnvironment : ::testing::Environment {
  std::unique_ptr<HttpRuntime> runtime;
  void SetUp() override { runtime = std::make_unique<HttpRuntime>(); }
  void TearDown() override { runtime.reset(); }
};

::testing::Environment* const kHttpRuntime =
    ::testing::AddGlobalTestEnvironment(new HttpRuntimeEnvironment);

// A fake exchange the transport trusts, with no proxy in the way.
struct TrustedExchange {
  FakeExchange ex;
  explicit TrustedExchange(const json& script) : ex(startFakeExchange(script.dump())) {
    setenv("CORVANE_API_BASE", ex.baseUrl.c_str(), 1);
    setenv("SSL_CERT_FILE", ex.caFile.c_str(), 1);
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "SSL_CERT_DIR"}) {
      unsetenv(v);
    }
  }
  ~TrustedExchange() { stopFakeExchange(ex); }
  size_t count(const std::string& event) const {
    size_t n = 0;
    for (const json& e : readFakeExchangeLog(ex)) n += e.value("event", "") == event;
    return n;
  }
};

// A TCP listener on 127.0.0.1 that never accepts: the kernel completes the
// TCP handshake and the TLS handshake then hears nothing.
struct SilentListener {
  int fd = -1;
  int port = 0;
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port = ntohs(addr.sin_port);
  }
  ~SilentListener() {
    if (fd >= 0) ::close(fd);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + "/x"; }
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

json okCandles(int n) {
  json data = json::array();
  for (int i = 0; i < n; i++) {
    data.push_back(json::array({std::to_string(1700000000000 + i * 60000), "1", "2", "0.5", "1.5", "9"}));
  }
  return {{"code", "0"}, {"msg", ""}, {"data", data}};
}

// The client offers HTTP/2 during the handshake: a server that prefers it
// gets it (and, since this one serves only HTTP/1.1, closes the connection).
TEST(Transport, OffersHTTP2) {
  json sc = {{"routes", json::array()}, {"alpn", json::array({"h2", "http/1.1"})}};
  TrustedExchange env(sc);
  ASSERT_GT(env.ex.pid, 0) << env.ex.error;
  HttpClient client = newHttpClient(20000);
  HttpResponse resp = httpGet(client, HttpRequest{.url = env.ex.baseUrl + "/x"});
  EXPECT_NE(resp.err, "");
  bool sawH2 = false;
  for (const json& e : readFakeExchangeLog(env.ex)) {
    if (e.value("event", "") == "tls") sawH2 = sawH2 || e.value("alpn", json()).dump() == "\"h2\"";
  }
  EXPECT_TRUE(sawH2);
}

// Two threads, each with its own client, download at the same time through
// the one shared pool: every request succeeds and no more connections are
// opened than requests ran at once.
TEST(Transport, ClientsOnTwoThreadsShareThePool) {
  json route = {{"path", "/api/v5/market/candles"}, {"query", json::object()},
                {"responses", json::array({{{"json", okCandles(80)}, {"delay_ms", 5}}})}};
  TrustedExchange env(json{{"routes", json::array({route})}});
  ASSERT_GT(env.ex.pid, 0) << env.ex.error;
  constexpr int kPerThread = 20;
  std::vector<std::string> errors[2];
  auto download = [](std::vector<std::string>* errs, const char* inst) {
    HttpClient client = newHttpClient(20000);
    for (int i = 0; i < kPerThread; i++) errs->push_back(fetchOKXCandles(client, inst, "1m", 300).err);
  };
  std::thread a(download, &errors[0], "A-USDT-SWAP");
  std::thread b(download, &errors[1], "B-USDT-SWAP");
  a.join();
  b.join();
  for (const auto& errs : errors) {
    ASSERT_EQ(errs.size(), static_cast<size_t>(kPerThread));
    for (const std::string& e : errs) EXPECT_EQ(e, "");
  }
  EXPECT_EQ(env.count("request"), 2u * kPerThread);
  EXPECT_LE(env.count("connect"), 2u);
}

// A TLS handshake that hears nothing fails the request after 10 seconds,
// well before the client's 20-second time-out, also when the connection is
// one that a redirect opened.
TEST(Transport, HandshakeLimitOnEveryNewConnection) {
  SilentListener silent;
  ASSERT_GT(silent.port, 0);
  json route = {{"path", "/moved"}, {"query", json::object()},
                {"responses", json::array({{{"redirect", silent.url()}}})}};
  TrustedExchange env(json{{"routes", json::array({route})}});
  ASSERT_GT(env.ex.pid, 0) << env.ex.error;
  struct Case {
    const char* name;
    std::string url;
  };
  for (const Case& tc : {Case{"direct", silent.url()}, Case{"redirect", env.ex.baseUrl + "/moved"}}) {
    HttpClient client = newHttpClient(20000);
    auto start = std::chrono::steady_clock::now();
    HttpResponse resp = httpGet(client, HttpRequest{.url = tc.url});
    double elapsed = secondsSince(start);
    EXPECT_EQ(resp.err, "tls handshake timeout") << tc.name;
    EXPECT_GE(elapsed, 10.0) << tc.name;
    EXPECT_LT(elapsed, 15.0) << tc.name;
  }
}

// Without followRedirects the transfer ends at the redirect: its absolute
// target comes back, its body is dropped, and nothing else is requested.
TEST(Transport, RedirectLeftToTheCaller) {
  json moved = {{"path", "/start"}, {"query", json::object()},
                {"responses", json::array({{{"redirect", "/moved?a=1"},
                                            {"body", std::string(5000, 'x')}}})}};
  TrustedExchange env(json{{"routes", json::array({moved})}});
  ASSERT_GT(env.ex.pid, 0) << env.ex.error;
  HttpClient client = newHttpClient(20000);
  HttpRequest request{.url = env.ex.baseUrl + "/start", .maxBodyBytes = 100};
  request.followRedirects = false;
  HttpResponse resp = httpGet(client, request);
  EXPECT_EQ(resp.err, "");
  EXPECT_EQ(resp.status, 302);
  EXPECT_EQ(resp.redirectTo, env.ex.baseUrl + "/moved?a=1");
  EXPECT_EQ(resp.body, "");
  EXPECT_EQ(env.count("request"), 1u);
}

// The handshake timer looks at the sockets a connection opened. A number
// that libcurl closed and the system handed to another transfer's connected
// socket is not taken for one of them (which started the timer early and
// failed a slow TCP connect as "tls handshake timeout").
TEST(Transport, SocketNumberTakenOverIsNotTheOpenedSocket) {
  const int opened = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(opened, 0);
  const std::vector<OpenedSocket> mine = {identifySocket(opened)};
  EXPECT_FALSE(anySocketConnected(mine)) << "not connected yet";
  ::close(opened);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_EQ(::dup2(pair[0], opened), opened);  // another connection, same number
  sockaddr_storage peer;
  socklen_t len = sizeof(peer);
  ASSERT_EQ(::getpeername(opened, reinterpret_cast<sockaddr*>(&peer), &len), 0);
  EXPECT_FALSE(anySocketConnected(mine));
  EXPECT_TRUE(anySocketConnected({identifySocket(opened)}));
  for (int fd : {opened, pair[0], pair[1]}) ::close(fd);
}

// The send gate is asked before the request goes on the wire: holding it
// back ends the transfer with nothing sent.
TEST(Transport, SendGateHoldsARequestBack) {
  json route = {{"path", "/x"}, {"query", json::object()},
                {"responses", json::array({{{"body", "ok"}}})}};
  TrustedExchange env(json{{"routes", json::array({route})}});
  ASSERT_GT(env.ex.pid, 0) << env.ex.error;
  HttpClient client = newHttpClient(20000);
  std::vector<int> asked;
  for (const bool open : {false, true}) {
    HttpTransfer t;
    ASSERT_EQ(prepareTransfer(client.easy, HttpRequest{.url = env.ex.baseUrl + "/x"}, t), "");
    t.sendGate = [&asked, open](int sentBefore) {
      asked.push_back(sentBefore);
      return open;
    };
    HttpResponse resp = finishTransfer(t, curl_easy_perform(client.easy));
    EXPECT_EQ(resp.heldBack, !open);
    EXPECT_EQ(resp.err, open ? "" : "request held back");
    EXPECT_EQ(resp.body, open ? "ok" : "");
    EXPECT_EQ(env.count("request"), open ? 1u : 0u);
  }
  EXPECT_EQ(asked, (std::vector<int>{0, 0}));
}

}  // namespace
}  // namespace corvane
