// Tests of the one atomic replace: the new contents and mode under the
// umask, nothing left beside the target after a success or a failure, the
// step that failed, and a temporary file of another process (one with this
// process's id, as in another PID namespace) left alone.

#include "atomic_replace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;

class AtomicReplace : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-replace-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static ReplaceResult replace(const fs::path& p, const std::string& text) {
    return replaceFileAtomically(p.c_str(), text.data(), text.size());
  }

  fs::path dir;
};

TEST_F(AtomicReplace, ReplacesAsAWholeWithTheUmaskMode) {
  const fs::path target = dir / "c.prom";
  std::ofstream(target) << "old\n";
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  const mode_t old = ::umask(027);
  const ReplaceResult r = replace(target, "new\n");
  ::umask(old);
  EXPECT_EQ(r.err, 0);
  EXPECT_EQ(r.step, ReplaceStep::kNone);
  EXPECT_EQ(read(target), "new\n");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(entries(), std::vector<std::string>{"c.prom"});
}

// A bare name is replaced in the working directory.
TEST_F(AtomicReplace, BareNameInTheWorkingDirectory) {
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  const ReplaceResult r = replace("page.html", "<p>");
  fs::current_path(before);
  EXPECT_EQ(r.err, 0);
  EXPECT_EQ(read(dir / "page.html"), "<p>");
  EXPECT_EQ(entries(), std::vector<std::string>{"page.html"});
}

TEST_F(AtomicReplace, FailuresLeaveNothingBehind) {
  fs::create_directories(dir / "sub" / "x");
  struct Case {
    fs::path target;
    int err;
    ReplaceStep step;
  } cases[] = {
      {dir / "no" / "c.prom", ENOENT, ReplaceStep::kCreate},  // no such directory
      {dir / "sub", EISDIR, ReplaceStep::kWrite},             // a directory at the name
  };
  for (const Case& c : cases) {
    const ReplaceResult r = replace(c.target, "new\n");
    EXPECT_EQ(r.err, c.err) << c.target;
    EXPECT_EQ(r.step, c.step) << c.target;
    EXPECT_EQ(entries(), std::vector<std::string>{"sub"}) << c.target;
  }
}

// Another process with this process's id (in another PID namespace) has its
// own temporary file beside the target: neither is the other's.
TEST_F(AtomicReplace, AnotherProcesssTemporaryFileIsLeftAlone) {
  const std::string pid = std::to_string(::getpid());
  const fs::path theirs = dir / (".c.prom." + pid + ".tmp");
  std::ofstream(theirs) << "half written by another run";
  fs::create_directory(dir / (".c.prom." + pid));
  EXPECT_EQ(replace(dir / "c.prom", "mine\n").err, 0);
  EXPECT_EQ(read(dir / "c.prom"), "mine\n");
  EXPECT_EQ(read(theirs), "half written by another run");
  EXPECT_EQ(entries().size(), 3u);
}

}  // namespace
}  // namespace corvane
