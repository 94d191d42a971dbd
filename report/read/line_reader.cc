// Reading a file line by line through a buffer of bounded size. See
// line_reader.h.

#include "line_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace corvane {

namespace {

// Reads a file through one buffer of kMaxLineBytes plus a 256 KiB chunk and passes each line to
// the callback as a view into that buffer, so the view is only good during the call. After each
// read, memchr finds the line feeds, and the unread tail moves to the front before the next read.
// readFileLines opens the path, refuses a directory, runs onOpen, then hands off to readLines and
// puts the path before any error.
std::string systemReason(int err) { return std::strerror(err); }

}  // namespace

std::string readLines(int fd,
                      const std::function<void(std::string_view, bool overlong)>& onLine) {
  constexpr size_t kChunk = 256 * 1024;
  std::vector<char> buf(kMaxLineBytes + kChunk);
  size_t start = 0;
  size_t end = 0;
  bool skipping = false;  // inside a line already passed as overlong
  for (;;) {
    // Every complete line in the buffer.
    for (;;) {
      const char* nl = static_cast<const char*>(std::memchr(buf.data() + start, '\n', end - start));
      if (nl == nullptr) break;
      const size_t len = static_cast<size_t>(nl - (buf.data() + start));
      if (!skipping) onLine(std::string_view(buf.data() + start, len), false);
      skipping = false;
      start += len + 1;
    }
    if (skipping) {
      start = end;  // still in the long line: drop what was read of it
    } else if (end - start > kMaxLineBytes) {
      onLine(std::string_view(buf.data() + start, kMaxLineBytes), true);
      skipping = true;
      start = end;
    }
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    ssize_t n;
    do {
      // After compaction at most kMaxLineBytes bytes remain, so the buffer always has room for a
      // read.
      n = ::read(fd, buf.data() + end, std::min(kChunk, buf.size() - end));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return systemReason(errno);
    if (n == 0) break;
    end += static_cast<size_t>(n);
  }
  // A last line without a line feed is still passed. A trailing line feed leaves nothing more.
  if (end > start && !skipping) onLine(std::string_view(buf.data() + start, end - start), false);
  return "";
}

std::string readFileLines(const std::string& path, const std::function<void()>& onOpen,
                          const std::function<void(std::string_view, bool overlong)>& onLine) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open " + path + ": " + std::strerror(errno);
  struct stat st;
  // If fstat fails, reading goes on and any error comes from read.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return "read " + path + ": " + std::strerror(EISDIR);
  }
  onOpen();
  std::string err = readLines(fd, onLine);
  ::close(fd);
  return err.empty() ? "" : "read " + path + ": " + err;
}

}  // namespace corvane
