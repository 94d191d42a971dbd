// Test harness for client tests: runs the scriptable fake exchange
// (testdata/fake_exchange.py) as a child process serving HTTPS on 127.0.0.1,
// and reads back the log of connections and requests it saw.
//
//   FakeExchange ex = startFakeExchange(R"({"routes": [...]})");
//   ASSERT_NE(ex.pid, -1) << ex.error;
//   FakeExchangeScope stopAtEnd{ex};
//   ... point the client at ex.baseUrl, trusting ex.caFile ...
//   std::vector<nlohmann::json> requests = fakeExchangeRequests(ex);
//
// The script format and the log events are described at the top of
// fake_exchange.py.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

struct FakeExchange {
  pid_t pid = -1;       // the server process; -1 when not running
  int port = 0;
  std::string baseUrl;  // "https://127.0.0.1:<port>", no trailing slash
  std::string certDir;  // certificates shared by this test process
  std::string caFile;   // the CA that signed the server certificates
  std::string logPath;  // JSON Lines event log
  std::string dir;      // this server's own directory (script and log)
  std::string error;    // why the start failed, when pid is -1
};

// Starts a server with the script (JSON text). certName picks the
// certificate it presents: "server" (valid for 127.0.0.1 and localhost),
// "other-host" (valid only for other.invalid) or "rogue" (signed by a CA
// that caFile does not hold). Waits until the server listens. On failure the
// result has pid -1 and an error text.
FakeExchange startFakeExchange(const std::string& scriptJson,
                               const std::string& certName = "server");

// Stops the server (SIGTERM, then SIGKILL if it lingers) and reaps it. The
// log stays readable until the test process ends. Safe to call twice.
void stopFakeExchange(FakeExchange& exchange);

// Every event logged so far, in order. A line still being written is left
// out.
std::vector<nlohmann::json> readFakeExchangeLog(const FakeExchange& exchange);

// The "request" events only; with a path, only the requests for that path.
std::vector<nlohmann::json> fakeExchangeRequests(const FakeExchange& exchange,
                                                 const std::string& path = "");

// Stops the exchange when the scope ends, also when an ASSERT returns early.
struct FakeExchangeScope {
  FakeExchange& exchange;
  ~FakeExchangeScope() { stopFakeExchange(exchange); }
};

}  // namespace corvane
