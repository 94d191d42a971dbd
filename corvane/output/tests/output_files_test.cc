// Opening the output files: two names for one file share one descriptor,
// so lines written through either follow each other; distinct files keep
// their own.

#include "output_files.h"

#include <unistd.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvane
