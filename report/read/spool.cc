// Copies of inputs that cannot be read twice. See spool.h.

#include "spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace corvane {
namespace {

bool isRereadable(const std::string& path) {
  struct stat st;
  // A name that does not exist is the reader's to report.
  if (::stat(path.c_str(), &st) != 0) return true;
  // Regular files and directories can be opened again by name. Pipes, sockets and character
  // devices such as /dev/stdin give their bytes only once.
  return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
}

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    // A write cut short by a signal is retried, and a partial write continues from where it
    // stopped. A return of 0 counts as failure, so the loop cannot spin.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Copies everything from `in` to `out`; the system's reason on failure.
std::string copyAll(int in, int out, const std::string& inName, const std::string& outName) {
  // The 64 KiB buffer is on the stack. The loop ends only at end of input (read returns 0) or on
  // an error.
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "read " + inName + ": " + std::strerror(errno);
    if (n == 0) return "";
    if (!writeAll(out, buf, static_cast<size_t>(n))) {
      return "copy " + inName + " to " + outName + ": " + std::strerror(errno);
    }
  }
}

std::string spoolOne(const std::string& path, std::string* copy) {
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return "open " + path + ": " + std::strerror(errno);
  std::string name = tempDir() + "/corvane-report-XXXXXX";
  // mkstemp fills in the XXXXXX of name in place and creates the file exclusively, so name must be
  // writable through data().
  int out = ::mkstemp(name.data());
  if (out < 0) {
    std::string err = "copy " + path + " to " + name + ": " + std::strerror(errno);
    ::close(in);
    return err;
  }
  std::string err = copyAll(in, out, path, name);
  ::close(in);
  // Closing the copy is checked too, and the first error is kept. On any error the partial copy is
  // removed, so no temporary is left behind.
  if (::close(out) != 0 && err.empty()) err = "copy " + path + " to " + name + ": " + std::strerror(errno);
  if (!err.empty()) {
    ::unlink(name.c_str());
    return err;
  }
  *copy = name;
  return "";
}

}  // namespace

Spool::~Spool() {
  // Each copy recorded is removed, including those made by a spoolUnrereadable call that later
  // stopped on an error.
  for (const SpooledFile& f : Files) ::unlink(f.Copy.c_str());
}

std::string spoolUnrereadable(std::vector<std::string>& paths, Spool& spool) {
  for (std::string& path : paths) {
    if (isRereadable(path)) continue;
    std::string copy;
    if (std::string err = spoolOne(path, &copy); !err.empty()) return err;
    // The copy is recorded before the name is replaced, so the destructor removes it even if a
    // later input fails. On failure, the names before that input are already replaced.
    spool.Files.push_back({path, copy});
    path = copy;
  }
  return "";
}

const std::string& givenName(const Spool& spool, const std::string& path) {
  for (const SpooledFile& f : spool.Files) {
    if (f.Copy == path) return f.Original;
  }
  // The returned reference points into the spool or at the argument itself, so it lives only as
  // long as that source.
  return path;
}

}  // namespace corvane
