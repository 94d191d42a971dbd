// Writing the finished page. See page_write.h.

#include "page_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "atomic_replace.h"

namespace corvane {

namespace {

// Which file, which step, and the system's reason (errno at the failure).
std::string createError(const std::string& path, int err) {
  return "create " + path + ": " + std::strerror(err);
}
std::string writeError(const std::string& path, int err) {
  return "write " + path + ": " + std::strerror(err);
}

// Hands all of `data` to fd, resuming after partial writes and
// interruptions. Returns 0, or the errno of the failure.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// 0 when the call succeeded (returned 0), else its errno.
int errnoOf(int rc) { return rc == 0 ? 0 : errno; }

// The permission bits a file created with mode 0666 gets under this
// process's umask. umask can only be read by setting it, and the old mask
// is put back at once. The report's runs are read on threads of their own,
// but the page is written on the main thread after every reader has ended
// (readers are let go unjoined only when a run fails, and then nothing is
// written: run_reading.h), so no other thread creates a file meanwhile.
mode_t newFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

std::string writeStandardOutput(std::string_view page) {
  std::cout.flush();
  const int err = writeAll(STDOUT_FILENO, page);
  return err == 0 ? "" : "write standard output: " + std::string(std::strerror(err));
}

// A device, a pipe or a socket under the name: written where it is, since it
// cannot be replaced by a renamed file.
std::string writeInPlace(const std::string& path, std::string_view page) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return createError(path, errno);
  int err = writeAll(fd, page);
  const int closeErr = errnoOf(::close(fd));
  if (err == 0) err = closeErr;
  return err == 0 ? "" : writeError(path, err);
}

// Writes the page to a new temporary file in the target's directory and
// renames it over the target (atomic_replace.h).
std::string replaceFile(const std::string& path, std::string_view page) {
  const std::filesystem::path target = replacedFile(path);
  const ReplaceResult r =
      replaceFileAtomically(target.c_str(), page.data(), page.size(), newFileMode());
  if (r.err == 0) return "";
  return r.step == ReplaceStep::kCreate ? createError(path, r.err) : writeError(path, r.err);
}

}  // namespace

std::string writePage(const std::string& path, std::string_view page) {
  if (path == "-") return writeStandardOutput(page);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return createError(path, EISDIR);
    if (!S_ISREG(st.st_mode)) return writeInPlace(path, page);
  }
  return replaceFile(path, page);
}

std::filesystem::path replacedFile(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    std::filesystem::path target = std::filesystem::weakly_canonical(path, ec);
    if (!ec) return target;
  }
  return path;
}

}  // namespace corvane
