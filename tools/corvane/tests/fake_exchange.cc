// Starts and stops the fake exchange for client tests; see fake_exchange.h.

#include "fake_exchange.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace corvane {

namespace {

// The first start also generates the certificates.
constexpr int kStartTimeoutMs = 30000;
constexpr int kStopTimeoutMs = 10000;

std::string systemError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

std::string makeTempDir(const std::string& pattern) {
  std::string path = pattern;
  if (mkdtemp(path.data()) == nullptr) return "";
  return path;
}

std::string makeProcessRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  return makeTempDir(base + "/corvane-fake-exchange-XXXXXX");
}

const std::string& processRoot();

void removeProcessRoot() {
  std::error_code ignored;
  std::filesystem::remove_all(processRoot(), ignored);
}

// One directory per test process holds the shared certificates and the
// directories of every server started; it is removed when the process ends.
const std::string& processRoot() {
  static const std::string root = makeProcessRoot();
  // Registered after root is built, so it runs before root is destroyed.
  static const bool cleanup =
      !root.empty() && std::atexit(removeProcessRoot) == 0;
  (void)cleanup;
  return root;
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// Reads one line from fd within the deadline. Returns false with an error
// text on time-out or end of stream.
bool readLine(int fd, std::chrono::steady_clock::time_point deadline,
              std::string& line, std::string& error) {
  line.clear();
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error = "fake exchange did not start in time";
      return false;
    }
    pollfd pfd{fd, POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      error = systemError("poll");
      return false;
    }
    if (ready == 0) continue;  // the deadline check above ends the loop
    char c = 0;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "fake exchange exited before listening";
      return false;
    }
    if (c == '\n') return true;
    line.push_back(c);
  }
}

// Waits up to timeoutMs for the child to end; true when it was reaped.
bool reap(pid_t pid, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void killAndReap(pid_t pid) {
  kill(pid, SIGTERM);
  if (!reap(pid, kStopTimeoutMs)) {
    kill(pid, SIGKILL);
    reap(pid, kStopTimeoutMs);
  }
}

// Forks and execs python3 with args, its stdout going to stdoutFd. Only
// async-signal-safe calls happen between fork and exec.
pid_t spawn(const std::vector<std::string>& args, int stdoutFd,
            std::string& error) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    error = systemError("fork");
    return -1;
  }
  if (pid == 0) {
    // Let the server die with the test process, even when it crashes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    if (dup2(stdoutFd, STDOUT_FILENO) < 0) _exit(127);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

std::string stringField(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

FakeExchange startFakeExchange(const std::string& scriptJson,
                               const std::string& certName) {
  FakeExchange ex;
  const std::string& root = processRoot();
  if (root.empty()) {
    ex.error = systemError("mkdtemp");
    return ex;
  }
  ex.certDir = root + "/certs";
  ex.caFile = ex.certDir + "/ca.pem";
  ex.dir = makeTempDir(root + "/exchange-XXXXXX");
  if (ex.dir.empty()) {
    ex.error = systemError("mkdtemp");
    return ex;
  }
  ex.logPath = ex.dir + "/log.jsonl";
  std::string scriptPath = ex.dir + "/script.json";
  if (!writeFile(scriptPath, scriptJson)) {
    ex.error = "cannot write " + scriptPath;
    return ex;
  }

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ex.error = systemError("pipe");
    return ex;
  }
  std::vector<std::string> args = {
      "python3", CORVANE_TESTDATA_DIR "/fake_exchange.py",
      "--script", scriptPath, "--log", ex.logPath,
      "--certdir", ex.certDir, "--cert", certName};
  pid_t pid = spawn(args, fds[1], ex.error);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return ex;
  }

  std::string line;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(kStartTimeoutMs);
  bool gotLine = readLine(fds[0], deadline, line, ex.error);
  close(fds[0]);
  int port = 0;
  if (gotLine && (std::sscanf(line.c_str(), "PORT %d", &port) != 1 ||
                  port <= 0)) {
    gotLine = false;
    ex.error = "fake exchange said \"" + line + "\"";
  }
  if (!gotLine) {
    killAndReap(pid);
    return ex;
  }
  ex.pid = pid;
  ex.port = port;
  ex.baseUrl = "https://127.0.0.1:" + std::to_string(port);
  return ex;
}

void stopFakeExchange(FakeExchange& exchange) {
  if (exchange.pid <= 0) return;
  killAndReap(exchange.pid);
  exchange.pid = -1;
}

std::vector<nlohmann::json> readFakeExchangeLog(const FakeExchange& exchange) {
  std::vector<nlohmann::json> events;
  std::ifstream in(exchange.logPath);
  std::string line;
  while (std::getline(in, line)) {
    nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_object()) events.push_back(std::move(event));
  }
  return events;
}

std::vector<nlohmann::json> fakeExchangeRequests(const FakeExchange& exchange,
                                                 const std::string& path) {
  std::vector<nlohmann::json> requests;
  for (nlohmann::json& event : readFakeExchangeLog(exchange)) {
    if (stringField(event, "event") != "request") continue;
    if (!path.empty() && stringField(event, "path") != path) continue;
    requests.push_back(std::move(event));
  }
  return requests;
}

}  // namespace corvane
