// Resolving where an output lands, whether two outputs name one file, and
// refusing outputs inside the archive directory: see output_place.h.

#include "output_place.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

namespace corvane {

namespace {

// As many links as the kernel follows in one path before it gives up.
constexpr int kMaxLinks = 40;

// The non-empty components of path, in order.
std::deque<std::string> componentsOf(std::string_view path) {
  std::deque<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::string workingDirectory() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() > (size_t{1} << 20)) return "";
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

// The target of the symbolic link at path, or false when it cannot be read.
bool linkTarget(const std::string& path, std::string* target) {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buf.size()) {
      target->assign(buf.data(), static_cast<size_t>(n));
      return true;
    }
    if (buf.size() > (size_t{1} << 20)) return false;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::string resolvedPath(const std::string& path) {
  if (path.empty()) return "";
  std::deque<std::string> todo = componentsOf(path);
  std::vector<std::string> done;
  if (path[0] != '/') {
    const std::string cwd = workingDirectory();  // already free of links
    if (cwd.empty() || cwd[0] != '/') return "";
    for (std::string& c : componentsOf(cwd)) done.push_back(std::move(c));
  }
  int links = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(std::move(c));
    const std::string here = joined(done);
    struct stat st;
    // A component that is missing (or cannot be looked at) is a plain name.
    if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    std::string target;
    if (++links > kMaxLinks || !linkTarget(here, &target)) return "";
    done.pop_back();
    if (!target.empty() && target[0] == '/') done.clear();
    std::deque<std::string> parts = componentsOf(target);
    todo.insert(todo.begin(), parts.begin(), parts.end());
  }
  return joined(done);
}

bool pathInside(const std::string& path, const std::string& dir) {
  std::string p = resolvedPath(path);
  std::string d = resolvedPath(dir);
  if (p.empty()) p = path;
  if (d.empty()) d = dir;
  if (p == d) return true;
  const std::string prefix = d.back() == '/' ? d : d + "/";
  return p.compare(0, prefix.size(), prefix) == 0;
}

std::string refuseOutputsInside(const std::string& dir, std::string_view doing,
                                const std::string& out, const std::string& tradesOut) {
  struct Output {
    const char* option;
    const std::string& path;
  };
  for (const Output& o : {Output{"-out", out}, Output{"-trades-out", tradesOut}}) {
    if (o.path.empty() || !pathInside(o.path, dir)) continue;
    return "archive " + dir + ": " + o.option + " " + o.path + " is inside the archive being " +
           std::string(doing) + "; write the output elsewhere";
  }
  return "";
}

std::string refuseMetricsInside(const std::string& dir, std::string_view doing,
                                const std::string& metrics) {
  if (metrics.empty() || !pathInside(metrics, dir)) return "";
  return "archive " + dir + ": CORVANE_METRICS " + metrics + " is inside the archive being " +
         std::string(doing) + "; write the metrics elsewhere";
}

namespace {

// The directory part and final name of path: ("." or the text before the
// last "/", what follows it).
struct EntryName {
  std::string dir;
  std::string name;
};

EntryName entryNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

bool sameDirectoryEntry(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const EntryName ea = entryNameOf(a), eb = entryNameOf(b);
  if (ea.name != eb.name || ea.name.empty() || ea.name == "." || ea.name == "..") return false;
  struct stat sa, sb;
  if (::stat(ea.dir.c_str(), &sa) != 0 || ::stat(eb.dir.c_str(), &sb) != 0) return false;
  return S_ISDIR(sa.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

namespace {

// Whether two stat results are one file.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Why an existing regular file st may not take the metrics: "" when it may.
std::string metricsClash(const struct stat& st, const std::string& out,
                         const std::string& tradesOut) {
  struct stat other;
  if (::stat(out.c_str(), &other) == 0 && sameFile(st, other)) return "it is the -out file";
  if (!tradesOut.empty() && ::stat(tradesOut.c_str(), &other) == 0 && sameFile(st, other)) {
    return "it is the -trades-out file";
  }
  if (::fstat(STDOUT_FILENO, &other) == 0 && sameFile(st, other)) return "it is standard output";
  if (::fstat(STDERR_FILENO, &other) == 0 && sameFile(st, other)) return "it is standard error";
  return "";
}

}  // namespace

std::string refuseMetricsPlace(const std::string& metrics, const std::string& out,
                               const std::string& tradesOut) {
  std::string why;
  if (sameDirectoryEntry(metrics, out)) {
    why = "it is the -out file";
  } else if (!tradesOut.empty() && sameDirectoryEntry(metrics, tradesOut)) {
    why = "it is the -trades-out file";
  } else if (struct stat st; ::lstat(metrics.c_str(), &st) == 0) {
    why = S_ISREG(st.st_mode) ? metricsClash(st, out, tradesOut) : "not a regular file";
  }
  if (why.empty()) return "";
  return "CORVANE_METRICS " + metrics + ": " + why + "; name a file of its own";
}

}  // namespace corvane
