// Opening the output files: two names for one file share one descriptor,
// so lines written through either follow each other; distinct files keep
// their own; standard output's file keeps what the shell wrote before.

#include "output_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(OpenOutputs, NamesOfOneFileShareOneDescriptor) {
  char tmpl[] = "/tmp/corvane-outputs-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  { std::ofstream(dir + "/old.jsonl") << "old line that must go\n"; }
  fs::create_hard_link(dir + "/old.jsonl", dir + "/hard.jsonl");
  fs::create_symlink("old.jsonl", dir + "/soft.jsonl");
  struct Case {
    std::string out, trades;
    bool shared;
  };
  for (const Case& c : {
           Case{dir + "/new.jsonl", dir + "/new.jsonl", true},  // created by the first open
           Case{dir + "/old.jsonl", dir + "/./hard.jsonl", true},
           Case{dir + "/soft.jsonl", dir + "/old.jsonl", true},
           Case{dir + "/r.jsonl", dir + "/t.jsonl", false},
       }) {
    OpenedOutputs opened = openOutputs(c.out, c.trades);
    ASSERT_EQ(opened.err, "") << c.out;
    OutputFiles& f = opened.files;
    EXPECT_EQ(tradesShareResults(f), c.shared) << c.out;
    EXPECT_EQ(f.trades.fd == f.results.fd, c.shared) << c.out;
    EXPECT_TRUE(f.results.ownsFd);
    EXPECT_EQ(f.trades.ownsFd, !c.shared);
    for (const char* line : {"r1", "t1", "t2", "r2"}) {
      EXPECT_TRUE(writeLine(line[0] == 'r' ? f.results : f.trades, line));
    }
    EXPECT_EQ(closeOutput(f.trades), "");
    EXPECT_EQ(closeOutput(f.results), "");
    if (c.shared) {
      EXPECT_EQ(readFile(c.out), "r1\nt1\nt2\nr2\n") << c.out;
    } else {
      EXPECT_EQ(readFile(c.out), "r1\nr2\n");
      EXPECT_EQ(readFile(c.trades), "t1\nt2\n");
    }
  }
  fs::remove_all(dir);
}

// Standard output pointed at a file as a shell would (appending, or after
// the shell wrote a header through it), then the outputs opened and written
// while it is there. Nothing is asserted before descriptor 1 is back, so
// that the test's own report cannot land in the file.
TEST(OpenOutputs, StandardOutputsFileKeepsWhatTheShellWrote) {
  char tmpl[] = "/tmp/corvane-outputs-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string file = dir + "/app.txt";
  struct Case {
    const char* name;
    int flags;           // how the shell opened the file for standard output
    std::string before;  // in the file before the shell handed it over
    std::string header;  // written by the shell through standard output
    std::string out, trades;
    std::string want;
  };
  const std::string same = dir + "/./app.txt";
  for (const Case& c : {
           Case{">>", O_WRONLY | O_APPEND, "old line\n", "", "/dev/stdout", "", "old line\nr1\nr2\n"},
           Case{">> both", O_WRONLY | O_APPEND, "old line\n", "", same, "/dev/stdout",
                "old line\nr1\nt1\nt2\nr2\n"},
           Case{"{ echo; } >", O_WRONLY | O_TRUNC, "gone\n", "# header\n", same, "",
                "# header\nr1\nr2\n"},
       }) {
    { std::ofstream(file) << c.before; }
    const int shellFd = ::open(file.c_str(), c.flags | O_CLOEXEC);
    ASSERT_GE(shellFd, 0);
    std::fflush(stdout);
    const int savedStdout = ::dup(STDOUT_FILENO);
    ASSERT_GE(savedStdout, 0);
    ::dup2(shellFd, STDOUT_FILENO);
    ::close(shellFd);
    const bool headerWritten =
        ::write(STDOUT_FILENO, c.header.data(), c.header.size()) == ssize_t(c.header.size());
    OpenedOutputs opened = openOutputs(c.out, c.trades);
    OutputFiles& f = opened.files;
    bool written = opened.err.empty();
    for (const char* line : {"r1", "t1", "t2", "r2"}) {
      if (written && (line[0] == 'r' || f.wantTrades)) {
        written = writeLine(line[0] == 'r' ? f.results : f.trades, line);
      }
    }
    const bool throughStdout = writesThroughStandardOutput(f.results) &&
                               (!f.wantTrades || writesThroughStandardOutput(f.trades));
    closeOutput(f.trades);
    closeOutput(f.results);
    ::dup2(savedStdout, STDOUT_FILENO);
    ::close(savedStdout);
    EXPECT_TRUE(headerWritten) << c.name;
    EXPECT_EQ(opened.err, "") << c.name;
    EXPECT_TRUE(written) << c.name;
    EXPECT_TRUE(throughStdout) << c.name;
    EXPECT_EQ(readFile(file), c.want) << c.name;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane
