// The one way both programs replace a file as a whole: see atomic_replace.h.

#include "atomic_replace.h"

#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>

namespace corvane {

namespace {

constexpr int kNameAttempts = 16;

// 64 random bits from the kernel; should it have none to give, the clock,
// the process id and this call's stack address mixed together.
uint64_t randomBits() {
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) {
    return bits;
  }
  struct timespec ts = {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  bits = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 30) ^
         (static_cast<uint64_t>(::getpid()) << 40) ^ reinterpret_cast<uintptr_t>(&ts);
  // splitmix64's finaliser, so that every bit depends on all of them.
  bits = (bits ^ (bits >> 30)) * 0xBF58476D1CE4E5B9ULL;
  bits = (bits ^ (bits >> 27)) * 0x94D049BB133111EBULL;
  return bits ^ (bits >> 31);
}

// Appends text to buf (of cap bytes, len used); false when it does not fit
// with its terminating NUL.
bool append(char* buf, size_t cap, size_t& len, const char* text, size_t n) {
  if (n >= cap - len) return false;
  for (size_t i = 0; i < n; i++) buf[len + i] = text[i];
  len += n;
  buf[len] = '\0';
  return true;
}

size_t textLength(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') n++;
  return n;
}

// The target's directory ("." for a bare name) into dir, and the temporary
// file's name beside the target, with 16 hex digits of bits, into temp.
bool tempNameOf(const char* path, uint64_t bits, char* dir, char* temp) {
  const size_t pathLen = textLength(path);
  size_t slash = pathLen;
  for (size_t i = 0; i < pathLen; i++) {
    if (path[i] == '/') slash = i;
  }
  size_t dirLen = 0, tempLen = 0;
  dir[0] = temp[0] = '\0';
  const char* name = path;
  if (slash == pathLen) {
    if (!append(dir, PATH_MAX, dirLen, ".", 1)) return false;
  } else {
    if (!append(dir, PATH_MAX, dirLen, path, slash == 0 ? 1 : slash)) return false;
    if (!append(temp, PATH_MAX, tempLen, path, slash + 1)) return false;
    name = path + slash + 1;
  }
  char hex[16];
  for (int i = 0; i < 16; i++) hex[i] = "0123456789abcdef"[(bits >> (60 - 4 * i)) & 0xF];
  return append(temp, PATH_MAX, tempLen, ".", 1) &&
         append(temp, PATH_MAX, tempLen, name, textLength(name)) &&
         append(temp, PATH_MAX, tempLen, ".", 1) && append(temp, PATH_MAX, tempLen, hex, 16) &&
         append(temp, PATH_MAX, tempLen, ".tmp", 4);
}

int writeAll(int fd, const char* data, size_t size) {
  size_t off = 0;
  while (off < size) {
    const ssize_t n = ::write(fd, data + off, size - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    off += static_cast<size_t>(n);
  }
  return 0;
}

// Syncs the directory, so that the rename in it survives a crash. A file
// system that cannot sync a directory (EINVAL) has nothing more to give.
int syncDirectory(const char* dir) {
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = ::fsync(fd) == 0 ? 0 : errno;
  if (err == EINVAL) err = 0;
  ::close(fd);
  return err;
}

}  // namespace

ReplaceResult replaceFileAtomically(const char* path, const char* data, size_t size,
                                    mode_t mode) {
  char dir[PATH_MAX];
  char temp[PATH_MAX];
  int fd = -1;
  for (int attempt = 0; attempt < kNameAttempts && fd < 0; attempt++) {
    if (!tempNameOf(path, randomBits(), dir, temp)) return {ENAMETOOLONG, ReplaceStep::kCreate};
    fd = ::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST && errno != EINTR) return {errno, ReplaceStep::kCreate};
  }
  if (fd < 0) return {EEXIST, ReplaceStep::kCreate};
  int err = writeAll(fd, data, size);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp, path) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp);
    return {err, ReplaceStep::kWrite};
  }
  if (const int dirErr = syncDirectory(dir); dirErr != 0) return {dirErr, ReplaceStep::kWrite};
  return {};
}

}  // namespace corvane
