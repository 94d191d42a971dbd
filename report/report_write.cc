// Writing the finished page. See report_write.h.

#include "report_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <system_error>

namespace corvane {

namespace {

// The same texts whatever failed: the reader learns which file and whether it
// could not be created or not be written.
std::string createError(const std::string& path) {
  return "create " + path + ": cannot open for writing";
}
std::string writeError(const std::string& path) { return "write " + path + ": write failed"; }

// Hands all of `data` to fd, resuming after partial writes and interruptions.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The permission bits a file created with mode 0666 gets under this
// process's umask. umask can only be read by setting it; the report is a
// single thread, and the old mask is put back at once.
mode_t newFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

std::string writeStandardOutput(std::string_view page) {
  std::cout << page;
  std::cout.flush();
  return std::cout ? "" : "write standard output failed";
}

// A device, a pipe or a socket under the name: written where it is, since it
// cannot be replaced by a renamed file.
std::string writeInPlace(const std::string& path, std::string_view page) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return createError(path);
  const bool written = writeAll(fd, page);
  const bool closed = ::close(fd) == 0;
  return written && closed ? "" : writeError(path);
}

// The file that the page replaces: the target of a symbolic link, else the
// name itself.
std::filesystem::path replacedFile(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    std::filesystem::path target = std::filesystem::weakly_canonical(path, ec);
    if (!ec) return target;
  }
  return path;
}

// Writes the page to a new temporary file in the target's directory and
// renames it over the target.
std::string replaceFile(const std::string& path, std::string_view page) {
  const std::filesystem::path target = replacedFile(path);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return createError(path);
  const bool written = ::fchmod(fd, newFileMode()) == 0 && writeAll(fd, page) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    ::unlink(temp.c_str());
    return writeError(path);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return writeError(path);
  }
  return "";
}

}  // namespace

std::string writePage(const std::string& path, std::string_view page) {
  if (path == "-") return writeStandardOutput(page);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return createError(path);
    if (!S_ISREG(st.st_mode)) return writeInPlace(path, page);
  }
  return replaceFile(path, page);
}

}  // namespace corvane
