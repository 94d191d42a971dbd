// Where a candle store may live: a local file system. SQLite's locking
// and the shared memory of its WAL mode are not to be trusted on a network
// file system (NFS, SMB, FUSE mounts such as sshfs and so on): two nodes
// writing one store there could corrupt it. Such a store is refused.

#include <sys/vfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "candle_store.h"

namespace corvane {

std::string_view networkFileSystemName(int64_t fsType) {
  struct Known {
    int64_t type;
    std::string_view name;
  };
  static constexpr Known kNetwork[] = {
      {0x6969, "NFS"},          {0x517B, "SMB"},       {0xFF534D42, "CIFS"},
      {0xFE534D42, "SMB2"},     {0x564C, "NCP"},       {0x73757245, "Coda"},
      {0x5346414F, "AFS"},      {0x6B414653, "AFS"},   {0x01021997, "9P"},
      {0x65735546, "FUSE"},     {0x00C36400, "Ceph"},  {0x01161970, "GFS2"},
      {0x7461636F, "OCFS2"},    {0x0BD00BD0, "Lustre"}, {0x47504653, "GPFS"},
      {0x19830326, "FhGFS/BeeGFS"},
  };
  const int64_t type = fsType & 0xFFFFFFFF;
  for (const Known& k : kNetwork) {
    if (k.type == type) return k.name;
  }
  return "";
}

std::string checkStorePlace(const std::string& dir) {
  namespace fs = std::filesystem;
  // The directory, or the nearest parent that exists when it is yet to be made.
  std::error_code ec;
  fs::path at = fs::absolute(dir, ec);
  if (ec) at = dir;
  while (!fs::exists(at, ec) && at.has_parent_path() && at.parent_path() != at) {
    at = at.parent_path();
  }
  struct statfs st;
  if (statfs(at.c_str(), &st) != 0) {
    return "CORVANE_STORE=" + dir + ": " + std::strerror(errno);
  }
  const std::string_view name = networkFileSystemName(static_cast<int64_t>(st.f_type));
  if (name.empty()) return "";
  return "CORVANE_STORE=" + dir + " is on a network file system (" + std::string(name) +
         "); the candle store needs a local disk: give each node a store of its own on a local "
         "file system";
}

}  // namespace corvane
