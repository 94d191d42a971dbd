// Tests of how the archives of a run directory are found: every name the
// recipes of deploy/ give an archive, in shard order, and nothing else.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "chart_archive.h"

namespace corvane {
namespace {

struct TempDir {
  std::string Path;
  TempDir() {
    char name[] = "/tmp/corvane-chart-archive-XXXXXX";
    Path = ::mkdtemp(name);
  }
  ~TempDir() { std::system(("rm -rf '" + Path + "'").c_str()); }
};

TEST(ArchiveDirsIn, FindsTheArchivesOfEveryRecipeInShardOrder) {
  TempDir t;
  const std::string uid = "0b6f3c1e-5d2a-4e8b-9f41-7a2c9d0e6b13";
  const std::vector<std::string> archives = {
      "archive-10",        "archive-2",          "archive",
      "archive-1-of-4",    "archive-3-of-4",     "archive-1234_0",
      "archive-1234_12",   "archive-" + uid + "-1",
  };
  const std::vector<std::string> others = {
      "archive-",           "archive-x",            "archive-1-of-",     "archive-4-of-4",
      "archive-1-of-4-of-5", "archive-_1",          "archive-12_",       "archive-12_x",
      "archive-1234567890", "archive-" + uid,       "archive-" + uid + "-",
      "archive-0B6F3C1E-5D2A-4E8B-9F41-7A2C9D0E6B13-1",  // uids are lowercase
      "archive-0b6f3c1e-5d2a-4e8b-9f41-7a2c9d0e6b1-1", "archives", "sweep-1234",
  };
  for (const auto* names : {&archives, &others}) {
    for (const std::string& name : *names) ASSERT_EQ(::mkdir((t.Path + "/" + name).c_str(), 0700), 0);
  }
  std::ofstream(t.Path + "/archive-5");  // a file, not an archive
  const std::vector<std::string> want = {
      "archive",          "archive-1234_0", "archive-" + uid + "-1", "archive-1-of-4",
      "archive-2",        "archive-3-of-4", "archive-10",            "archive-1234_12",
  };
  std::vector<std::string> got;
  for (const std::string& path : archiveDirsIn(t.Path)) got.push_back(path.substr(t.Path.size() + 1));
  EXPECT_EQ(got, want);
  // The directory named with a final slash: paths joined with one.
  EXPECT_EQ(archiveDirsIn(t.Path + "/").front(), t.Path + "/archive");
  EXPECT_TRUE(archiveDirsIn(t.Path + "/missing").empty());
}

}  // namespace
}  // namespace corvane
