// The files a report writes, checked before any is written. See
// output_targets.h.

#include "output_targets.h"
#include "page_write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <tuple>

namespace corvane {

namespace {

// What a target is, to tell two targets apart: the file's device and inode
// when it exists, else its directory's and its name.
struct Identity {
  dev_t Device = 0;
  ino_t Inode = 0;
  std::string Name;  // "" for an existing file
  bool operator==(const Identity&) const = default;
};

std::string createError(const std::string& path, int err) {
  return "create " + path + ": " + std::strerror(err);
}

// Checks one target; sets `id`. An error text when it cannot be written.
std::string checkTarget(const std::string& path, Identity* id) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return createError(path, EISDIR);
    *id = Identity{st.st_dev, st.st_ino, ""};
    if (!S_ISREG(st.st_mode)) {
      // A device or a pipe, written in place.
      return ::access(path.c_str(), W_OK) == 0 ? "" : createError(path, errno);
    }
  }
  const std::filesystem::path target = replacedFile(path);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  struct stat dirSt;
  if (::stat(dir.c_str(), &dirSt) != 0) return createError(path, errno);
  if (!S_ISDIR(dirSt.st_mode)) return createError(path, ENOTDIR);
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return createError(path, errno);
  if (id->Name.empty() && id->Inode == 0) {
    *id = Identity{dirSt.st_dev, dirSt.st_ino, target.filename().string()};
  }
  return "";
}

}  // namespace

std::string checkOutputTargets(const std::vector<OutputTarget>& targets) {
  std::vector<std::pair<Identity, const OutputTarget*>> seen;
  for (const OutputTarget& t : targets) {
    Identity id;
    if (t.Path == "-") {
      id.Name = "-";  // standard output: one stream for both
    } else if (std::string err = checkTarget(t.Path, &id); !err.empty()) {
      return err;
    }
    for (const auto& [other, earlier] : seen) {
      if (other == id) {
        return t.Flag + " " + t.Path + " is the same file as " + earlier->Flag + " " +
               earlier->Path;
      }
    }
    seen.emplace_back(id, &t);
  }
  return "";
}

}  // namespace corvane
