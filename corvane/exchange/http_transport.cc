// HTTPS transport on libcurl: the process's libcurl owner with its shared
// pool, clients, and the setup, callbacks and result of one GET transfer.

#include "http_transport.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

#include "version.h"

namespace corvane {

namespace {

constexpr long kConnectTimeoutMs = 30000;
constexpr auto kTLSHandshakeLimit = std::chrono::milliseconds(10000);
constexpr size_t kInitialBodyBytes = 64 * 1024;  // a candle answer inflates to about 30 KB

// libcurl writes its error message into this buffer, so the buffer must hold at least
// CURL_ERROR_SIZE bytes or a long message would overrun it.
static_assert(sizeof(HttpTransfer::errorText) >= CURL_ERROR_SIZE);
// HttpRuntime::locks is indexed directly by curl_lock_data, so the array must have a slot for
// every value libcurl can pass.
static_assert(CURL_LOCK_DATA_LAST <= kSharedDataKinds);

// The runtime that owns libcurl while it lives: the one shared pool.
std::atomic<HttpRuntime*> liveRuntime{nullptr};

// libcurl calls this before it touches shared data of kind data; the runtime is the userdata set
// in newSharedPool. The access mode is ignored, so every access, read or write, is exclusive.
void lockSharedData(CURL*, curl_lock_data data, curl_lock_access, void* runtime) {
  auto* rt = static_cast<HttpRuntime*>(runtime);
  rt->locks[data].lock();
}

void unlockSharedData(CURL*, curl_lock_data data, void* runtime) {
  auto* rt = static_cast<HttpRuntime*>(runtime);
  rt->locks[data].unlock();
}

// Returns null when libcurl cannot make a share handle; the runtime then keeps share null and
// setProtocol attaches clients to no pool.
CURLSH* newSharedPool(HttpRuntime* rt) {
  CURLSH* sh = curl_share_init();
  if (sh == nullptr) return nullptr;
  curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, lockSharedData);
  curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, unlockSharedData);
  curl_share_setopt(sh, CURLSHOPT_USERDATA, rt);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return sh;
}

// Prefers the upper-case name, falls back to the lower-case one when it is unset or empty, and
// yields null when both are empty.
const char* envOr(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v == nullptr || *v == '\0') v = std::getenv(lower);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

const char* envNonEmpty(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

bool isSuccess(long status) { return status >= 200 && status <= 299; }

// Yields 0 while no status line has been received.
long responseCode(CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Keeps at most errorBodyLimit bytes of a non-2xx body and stops the
// transfer once the excerpt is complete.
size_t keepExcerpt(HttpTransfer& t, const char* data, size_t n) {
  // Example: limit 100, 80 bytes kept, a 50-byte chunk gives room 20; 20 bytes are appended and 0
  // is returned, which aborts the transfer with a write error that finishTransfer treats as
  // success. When the chunk fills the room exactly, n is returned and the next chunk meets room 0.
  size_t limit = static_cast<size_t>(t.request.errorBodyLimit);
  size_t room = limit - std::min(t.response.body.size(), limit);
  t.response.body.append(data, std::min(n, room));
  if (n < room) return n;
  t.stoppedAtLimit = true;
  return n == room ? n : 0;
}

// The answer now arriving is a redirect that the caller follows itself.
bool isUnfollowedRedirect(HttpTransfer& t) {
  // Only matters when the caller follows redirects itself and the current header block carried a
  // Location.
  if (t.request.followRedirects || !t.sawLocation) return false;
  long status = responseCode(t.easy);
  return status >= 300 && status <= 399;
}

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto& t = *static_cast<HttpTransfer*>(userdata);
  size_t n = size * count;
  // A redirect's body is never looked at (libcurl skips it when following).
  if (isUnfollowedRedirect(t)) return n;
  // Excerpt mode applies only when the caller set errorBodyLimit and the status is outside
  // 200–299.
  if (t.request.errorBodyLimit >= 0 && !isSuccess(responseCode(t.easy))) {
    return keepExcerpt(t, data, n);
  }
  size_t cap = std::min(t.request.maxBodyBytes, kMaxBodyBytesCeiling);
  curl_off_t announced = -1;
  // The announced length is read only for the first chunk; later chunks keep announced at -1 and
  // are checked by size alone.
  if (t.response.body.empty()) {
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    t.response.body.reserve(std::min(kInitialBodyBytes, cap));
  }
  // A compressed answer's Content-Length counts wire bytes, not inflated ones, so it cannot be
  // compared with the cap.
  bool announcedTooLarge = announced > 0 && static_cast<size_t>(announced) > cap && !t.compressed;
  // Returning 0 makes libcurl abort with a write error; tooLarge lets finishTransfer report
  // kBodyTooLarge instead.
  if (t.response.body.size() + n > cap || announcedTooLarge) {
    t.tooLarge = true;
    return 0;
  }
  t.response.body.append(data, n);
  return n;
}

// Notes when the headers of the answer that ends the redirect chain are
// complete, so a failure after that point is a failure to read the body.
size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto& t = *static_cast<HttpTransfer*>(userdata);
  std::string_view line(data, size * count);
  // A status line opens a new header block (a redirect hop or an interim 1xx), so the per-block
  // flags start over.
  if (line.starts_with("HTTP/")) {
    t.sawLocation = false;
    t.compressed = false;
  } else if (line == "\r\n" || line == "\n") {
    long status = responseCode(t.easy);
    bool interim = status >= 100 && status <= 199;
    bool redirect = status >= 300 && status <= 399 && t.sawLocation;
    if (!interim && !redirect) t.finalHeaders = true;
  } else {
    // A line without a colon yields the whole line as its name, which matches neither header.
    std::string name(line.substr(0, line.find(':')));
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name == "location") t.sawLocation = true;
    if (name == "content-encoding") t.compressed = true;
  }
  return size * count;
}

// A new connection of the request is being opened (the first one, or one
// for a redirect): its TLS handshake will be bounded once TCP stands.
int onNewSocket(void* userdata, curl_socket_t fd, curlsocktype purpose) {
  auto& t = *static_cast<HttpTransfer*>(userdata);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  // requestReady still set means the previous request already went out, so this socket belongs to
  // a fresh connection and the old list is dropped.
  if (t.requestReady) {
    t.requestReady = false;
    t.newSockets.clear();
    t.handshakeStarted = false;
  }
  t.newSockets.push_back(identifySocket(static_cast<int>(fd)));
  return CURL_SOCKOPT_OK;
}

// The connection for the next request of the chain is up (new or reused).
int onRequestReady(void* userdata, char*, char*, int, int) {
  auto& t = *static_cast<HttpTransfer*>(userdata);
  // The gate sees how many requests went out before this one. Aborting here also ends libcurl with
  // CURLE_ABORTED_BY_CALLBACK, so heldBack is what tells it apart from a handshake timeout.
  if (t.sendGate && !t.sendGate(t.requestsSent)) {
    t.heldBack = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t.requestReady = true;
  t.requestsSent++;
  // The request is going out on this connection, so its handshake clock stops.
  t.newSockets.clear();
  t.handshakeStarted = false;
  return CURL_PREREQFUNC_OK;
}

// Bounds the TLS handshake of every new connection: once its TCP connection
// stands, it has 10 seconds until the request can be sent.
int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<HttpTransfer*>(userdata);
  // There is nothing to time once the request is sent, or when a reused connection opened no
  // socket.
  if (t.requestReady || t.newSockets.empty()) return 0;
  auto now = std::chrono::steady_clock::now();
  if (!t.handshakeStarted) {
    if (!anySocketConnected(t.newSockets)) return 0;
    t.handshakeStarted = true;
    t.handshakeStart = now;
    return 0;
  }
  // The check runs only as often as libcurl calls this callback. A nonzero return aborts the
  // transfer, which finishTransfer reports as "tls handshake timeout".
  return now - t.handshakeStart > kTLSHandshakeLimit ? 1 : 0;
}

// Certificate verification for the server and for an https:// proxy: the
// system's authorities, or the bundle the environment names, as
// OpenSSL-based tools do.
void setTrust(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  const char* certFile = envNonEmpty("SSL_CERT_FILE");
  const char* certDir = envNonEmpty("SSL_CERT_DIR");
  // With neither variable set, libcurl's built-in defaults stay in force. With only one set, the
  // other option is given null.
  if (certFile == nullptr && certDir == nullptr) return;
  curl_easy_setopt(easy, CURLOPT_CAINFO, certFile);
  curl_easy_setopt(easy, CURLOPT_CAPATH, certDir);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, certFile);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, certDir);
}

// Only HTTPS_PROXY and NO_PROXY count (not ALL_PROXY, which libcurl would
// otherwise read on its own).
void setProxy(CURL* easy) {
  const char* proxy = envOr("HTTPS_PROXY", "https_proxy");
  // An empty proxy string explicitly disables proxying, so libcurl reads no proxy variable of its
  // own.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy != nullptr ? proxy : "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, envOr("NO_PROXY", "no_proxy"));
}

void setProtocol(CURL* easy, CURLSH* pool) {
  curl_easy_setopt(easy, CURLOPT_SHARE, pool);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());  // copied by libcurl
  // Offers HTTP/2 during the TLS negotiation and falls back to HTTP/1.1 when the server declines.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // libcurl inflates gzip itself, so onBody and its cap see inflated bytes.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  // Avoids signal-based timeouts, which are unsafe with handles on several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
}

void setCallbacks(CURL* easy, HttpTransfer& t) {
  // Every callback receives &t, which is why t must not move between prepareTransfer and
  // finishTransfer.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errorText);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, onNewSocket);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &t);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onRequestReady);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  // Without this option the transfer-info callback, and with it the handshake limit, never runs.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
}

std::string curlErrorText(CURLcode rc, const char* detail) {
  if (detail != nullptr && *detail != '\0') return detail;
  return curl_easy_strerror(rc);
}

}  // namespace

OpenedSocket identifySocket(int fd) {
  OpenedSocket s;
  s.fd = fd;
  struct stat st;
  // When fstat fails, device and inode stay 0.
  if (::fstat(fd, &st) == 0) {
    s.device = static_cast<uint64_t>(st.st_dev);
    s.inode = static_cast<uint64_t>(st.st_ino);
  }
  return s;
}

bool anySocketConnected(const std::vector<OpenedSocket>& sockets) {
  for (const OpenedSocket& s : sockets) {
    struct stat st;
    if (::fstat(s.fd, &st) != 0 || static_cast<uint64_t>(st.st_dev) != s.device ||
        static_cast<uint64_t>(st.st_ino) != s.inode) {
      continue;  // closed, or the number now belongs to another socket
    }
    sockaddr_storage peer;
    socklen_t len = sizeof(peer);
    // getpeername succeeds only once the TCP connection is established.
    if (::getpeername(s.fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
  }
  return false;
}

HttpRuntime::HttpRuntime() {
  HttpRuntime* none = nullptr;
  // Only the first runtime to register becomes owner; a later one stays non-owner with no share,
  // and its destructor does nothing.
  if (!liveRuntime.compare_exchange_strong(none, this)) return;
  owner = true;
  globalInit = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  // If global init fails, there is no pool and newHttpClient hands out clients without handles.
  if (globalInit) share = newSharedPool(this);
}

HttpRuntime::~HttpRuntime() {
  if (!owner) return;
  if (share != nullptr) curl_share_cleanup(share);
  if (globalInit) curl_global_cleanup();
  // Clearing the pointer lets a runtime created later become owner.
  liveRuntime.store(nullptr);
}

HttpClient::HttpClient(HttpClient&& other) noexcept : easy(other.easy), timeoutMs(other.timeoutMs) {
  // The source is left without a handle, so its destructor frees nothing.
  other.easy = nullptr;
}

HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
  if (this != &other) {
    // The handle this client already holds is released before it takes the other's.
    closeHttpClient(*this);
    easy = other.easy;
    timeoutMs = other.timeoutMs;
    other.easy = nullptr;
  }
  return *this;
}

HttpClient::~HttpClient() { closeHttpClient(*this); }

HttpClient newHttpClient(long timeoutMs) {
  HttpClient c;
  c.timeoutMs = timeoutMs;
  HttpRuntime* rt = liveRuntime.load();
  // Without a live, initialized runtime, easy stays null and prepareTransfer reports "http client
  // unavailable".
  if (rt != nullptr && rt->globalInit) c.easy = curl_easy_init();
  return c;
}

void closeHttpClient(HttpClient& client) {
  if (client.easy != nullptr) curl_easy_cleanup(client.easy);
  client.easy = nullptr;
}

std::string prepareTransfer(CURL* easy, const HttpRequest& request, HttpTransfer& t) {
  HttpRuntime* rt = liveRuntime.load();
  if (easy == nullptr || rt == nullptr) return "http client unavailable";
  // The reset clears options left by the previous transfer on this handle, including callback data
  // that pointed at an older HttpTransfer.
  curl_easy_reset(easy);
  t.easy = easy;
  t.request = request;
  setProtocol(easy, rt->share);
  setTrust(easy);
  setProxy(easy);
  setCallbacks(easy, t);
  curl_easy_setopt(easy, CURLOPT_URL, t.request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  // A value of 0 means no overall limit in libcurl.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, request.timeoutMs);
  return "";
}

HttpResponse finishTransfer(HttpTransfer& t, int result) {
  auto rc = static_cast<CURLcode>(result);
  // The response is moved out and t's copy reset, so t can be prepared again.
  HttpResponse resp = std::move(t.response);
  t.response = HttpResponse{};
  resp.requestsSent = t.requestsSent;
  // After a failure, the status is kept only when the final answer's headers had arrived; a
  // failure mid-chain leaves 0.
  if (rc == CURLE_OK || t.finalHeaders) resp.status = responseCode(t.easy);
  if (rc == CURLE_OK && isUnfollowedRedirect(t)) {
    resp.status = responseCode(t.easy);
    char* target = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &target);
    if (target != nullptr) resp.redirectTo = target;
    return resp;
  }
  // The write error from a completed error excerpt counts as success.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stoppedAtLimit)) return resp;
  // Order matters: a held-back request also ends in CURLE_ABORTED_BY_CALLBACK, so it must be
  // checked before that code is read as a handshake timeout.
  if (t.heldBack) {
    resp.heldBack = true;
    resp.err = "request held back";
  } else if (t.tooLarge) {
    resp.err = kBodyTooLarge;
  } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
    resp.err = "tls handshake timeout";
  } else {
    resp.err = curlErrorText(rc, t.errorText);
  }
  return resp;
}

std::string tooManyRedirectsError() {
  return "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed";
}

HttpResponse httpGet(HttpClient& client, HttpRequest request) {
  // A client time-out of 0 in turn means no limit.
  if (request.timeoutMs == 0) request.timeoutMs = client.timeoutMs;
  HttpTransfer t;
  std::string err = prepareTransfer(client.easy, request, t);
  if (!err.empty()) {
    HttpResponse resp;
    resp.err = err;
    return resp;
  }
  return finishTransfer(t, curl_easy_perform(client.easy));
}

}  // namespace corvane
