// HTTPS transport on libcurl. It knows nothing of the exchange: it runs a GET
// for a URL with limits chosen by the caller and reports status, body and the
// transport's own error text.
//
// Every transfer verifies the server's certificate (the system's authorities,
// or SSL_CERT_FILE / SSL_CERT_DIR, for the server and for an https:// proxy
// alike), offers HTTP/2 and HTTP/1.1, asks for gzip and inflates it, takes
// its proxy from HTTPS_PROXY / NO_PROXY, follows at most 10 redirects over
// HTTPS only, gives connecting 30 s and every TLS handshake of the request
// (redirects included) 10 s.
//
// Ownership: one HttpRuntime, created at the start of main, owns libcurl for
// the process: its global state and the pool of open connections, DNS
// answers and TLS sessions that every client shares. Clients are values that
// attach to the live runtime when created and must be gone before it ends.
// Clients may run on different threads at once; one client is used by one
// thread at a time.
//
// A transfer is set up, run and read in three separate steps
// (prepareTransfer, curl_easy_perform or a multi handle, finishTransfer), so
// that an event loop can drive many transfers at once; httpGet is the
// blocking composition of the three.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "answer_caps.h"

typedef void CURL;
typedef void CURLSH;

namespace corvane {

// Kinds of data a libcurl share handle can hold (curl_lock_data).
constexpr int kSharedDataKinds = 8;

// Owner of libcurl for the process. While it lives, it is the one shared
// pool that new clients attach to; a second runtime alive at the same time
// owns nothing (its clients get no pool of their own either).
struct HttpRuntime {
  HttpRuntime();
  ~HttpRuntime();
  HttpRuntime(const HttpRuntime&) = delete;
  HttpRuntime& operator=(const HttpRuntime&) = delete;

  bool owner = false;       // this is the process's runtime
  bool globalInit = false;  // curl_global_init succeeded
  CURLSH* share = nullptr;  // connections, DNS, TLS sessions
  // One lock per kind of data libcurl shares (indexed by curl_lock_data).
  std::mutex locks[kSharedDataKinds];
};

// A client: one libcurl handle attached to the shared pool, and the overall
// time-out of each of its requests (0: none of its own). Move-only; the
// handle is released with the client.
struct HttpClient {
  CURL* easy = nullptr;
  long timeoutMs = 0;

  HttpClient() = default;
  HttpClient(HttpClient&& other) noexcept;
  HttpClient& operator=(HttpClient&& other) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();
};

// A client on the live runtime's pool. Without a live runtime (or when
// libcurl cannot make a handle) its requests fail with
// "http client unavailable".
HttpClient newHttpClient(long timeoutMs);
void closeHttpClient(HttpClient& client);

// Redirects followed in a row before a request fails.
constexpr long kMaxRedirects = 10;

// The error of a request whose redirect chain goes on past kMaxRedirects,
// in libcurl's words, for callers that follow redirects themselves.
std::string tooManyRedirectsError();

// Bodies larger than this are never buffered, whatever the caller asks.
constexpr size_t kMaxBodyBytesCeiling = size_t{64} << 20;

// A response whose body is larger than the request allows fails with
// kBodyTooLarge (answer_caps.h).

struct HttpRequest {
  std::string url;
  long timeoutMs = 0;       // the whole request, redirects and body included; 0: none
  long errorBodyLimit = -1; // >= 0: keep at most this much of a non-2xx body, then stop
  size_t maxBodyBytes = kMaxBodyBytesCeiling;  // a larger body fails the request
  // false: a redirect answer ends the transfer (its body unread) and its
  // absolute target comes back in HttpResponse::redirectTo, so that the
  // caller sends each hop itself.
  bool followRedirects = true;
};

// The answer to one GET. err is set when sending failed or the body could
// not be read completely; status (0 when no final answer arrived) and body
// then hold what arrived.
struct HttpResponse {
  long status = 0;
  std::string body;
  std::string err;
  std::string redirectTo;  // only without followRedirects: the hop to send next
  // The transfer's send gate held a request back: nothing of it was sent,
  // and it is to be sent again (err says so too).
  bool heldBack = false;
  // Requests the transfer put on the wire (redirect hops and the
  // transport's own resends included).
  int requestsSent = 0;
};

// A socket the transport opened, as it was when opened: its number and the
// identity (device, inode) of the socket behind that number, so that a
// number that libcurl closed and the system gave to another socket is not
// taken for it.
struct OpenedSocket {
  int fd = -1;
  uint64_t device = 0;
  uint64_t inode = 0;
};

// The socket behind fd now.
OpenedSocket identifySocket(int fd);

// Whether any of the sockets, still the same socket as when opened, has
// its connection up (a peer address).
bool anySocketConnected(const std::vector<OpenedSocket>& sockets);

// State of one transfer, read and written by libcurl's callbacks. It must
// stay at one address from prepareTransfer until finishTransfer.
struct HttpTransfer {
  CURL* easy = nullptr;
  HttpRequest request;
  HttpResponse response;
  bool stoppedAtLimit = false;  // a non-2xx excerpt is complete
  bool tooLarge = false;
  bool requestReady = false;    // the current connection is up, the request on its way
  int requestsSent = 0;         // requests put on the wire (redirect hops and replays too)
  bool sawLocation = false;     // the current header block carries a Location
  bool finalHeaders = false;    // the headers of the last answer of the chain are in
  bool compressed = false;      // the answer's Content-Length counts compressed bytes
  // Asked just before each request of the transfer goes on the wire, with
  // the count of those sent before (redirect hops and the transport's own
  // resends on a fresh connection); false holds it back, ending the
  // transfer with HttpResponse::heldBack.
  std::function<bool(int sentBefore)> sendGate;
  bool heldBack = false;
  // Sockets opened for the connection being set up, and when the first of
  // them finished its TCP connect (the TLS handshake's start).
  std::vector<OpenedSocket> newSockets;
  bool handshakeStarted = false;
  std::chrono::steady_clock::time_point handshakeStart;
  char errorText[256] = {0};  // libcurl's error buffer (CURL_ERROR_SIZE)

  HttpTransfer() = default;
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;
};

// Resets easy and sets every option and callback of a GET for request,
// bound to t. Returns "" or why the handle could not be set up.
std::string prepareTransfer(CURL* easy, const HttpRequest& request, HttpTransfer& t);

// The response of a transfer that libcurl finished with result code rc (a
// CURLcode). Leaves t's response empty.
HttpResponse finishTransfer(HttpTransfer& t, int rc);

// One blocking GET with client: prepare, perform, finish. The request's
// time-out, when 0, is the client's.
HttpResponse httpGet(HttpClient& client, HttpRequest request);

}  // namespace corvane
