// Tests of writing the page: a complete page replaces the old one, a failed
// write leaves the old one and no temporary file, the new file's mode, and
// the names that are written in place (devices) or followed (links).

#include "page_write.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

class ReportWrite : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-report-write-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // The names in the directory, to see that no temporary file is left.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir;
};

TEST_F(ReportWrite, ReplacesThePageWithTheUmaskMode) {
  const fs::path page = dir / "report.html";
  writeFile(page, "old page");
  fs::permissions(page, fs::perms::owner_read | fs::perms::owner_write);
  const mode_t old = ::umask(027);
  const std::string err = writePage(page.string(), "<!DOCTYPE html>new");
  ::umask(old);
  ASSERT_EQ(err, "");
  EXPECT_EQ(readFile(page), "<!DOCTYPE html>new");
  struct stat st;
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // 0666 less the umask 027
  EXPECT_EQ(entries(), std::vector<std::string>{"report.html"});
}

TEST_F(ReportWrite, AFailedWriteLeavesTheOldPage) {
  const fs::path page = dir / "report.html";
  writeFile(page, "old page");
  // A file size limit makes the write of the long page fail halfway, as a
  // full disk would.
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  const std::string err = writePage(page.string(), std::string(100000, 'x'));
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  EXPECT_EQ(err, "write " + page.string() + ": File too large");
  EXPECT_EQ(readFile(page), "old page");
  EXPECT_EQ(entries(), std::vector<std::string>{"report.html"});
}

TEST_F(ReportWrite, NamesThatCannotBeCreated) {
  const std::string missingDir = (dir / "no-dir" / "x.html").string();
  EXPECT_EQ(writePage(missingDir, "page"), "create " + missingDir + ": No such file or directory");
  EXPECT_EQ(writePage(dir.string(), "page"), "create " + dir.string() + ": Is a directory");
  EXPECT_TRUE(entries().empty());
}

TEST_F(ReportWrite, LinksAreFollowedAndDevicesWrittenInPlace) {
  const fs::path real = dir / "real.html";
  writeFile(real, "old page");
  fs::create_symlink("real.html", dir / "link.html");
  ASSERT_EQ(writePage((dir / "link.html").string(), "new page"), "");
  EXPECT_TRUE(fs::is_symlink(dir / "link.html"));
  EXPECT_EQ(readFile(real), "new page");
  EXPECT_EQ(entries(), (std::vector<std::string>{"link.html", "real.html"}));

  EXPECT_EQ(writePage("/dev/null", "page"), "");
  if (fs::exists("/dev/full")) {
    EXPECT_EQ(writePage("/dev/full", "page"), "write /dev/full: No space left on device");
  }
}

}  // namespace
}  // namespace corvane
