// Where an output lands once ".", ".." and links are resolved, whether two
// outputs name one directory entry, and the refusal of outputs inside the
// archive directory, on a small tree of real directories and links.

#include "output_place.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace corvane {
namespace {

namespace fs = std::filesystem;

// A temporary tree: arch/ (with run.json), out/, link-to-arch -> arch,
// abs-link -> <root>/arch/series (absolute, to a missing directory),
// loop-a <-> loop-b, and out/alias.jsonl -> ../arch/run.json.
class OutputPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-place-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = fs::canonical(tmpl).string();
    fs::create_directories(root_ + "/arch");
    fs::create_directories(root_ + "/out");
    fs::create_directories(root_ + "/arch2");
    std::FILE* f = std::fopen((root_ + "/arch/run.json").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    fs::create_directory_symlink("arch", root_ + "/link-to-arch");
    fs::create_symlink(root_ + "/arch/series", root_ + "/abs-link");
    fs::create_symlink("loop-b", root_ + "/loop-a");
    fs::create_symlink("loop-a", root_ + "/loop-b");
    fs::create_symlink("../arch/run.json", root_ + "/out/alias.jsonl");
    fs::create_symlink("../arch/new.jsonl", root_ + "/out/dangling.jsonl");
    old_ = fs::current_path();
    fs::current_path(root_ + "/out");
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(root_);
  }
  std::string root_;
  fs::path old_;
};

TEST_F(OutputPlace, ResolvesDotsLinksAndWhatDoesNotExistYet) {
  struct Case {
    std::string path;
    std::string want;  // relative to the root, "" for a failure
  };
  for (const Case& c : {
           Case{"x.jsonl", "/out/x.jsonl"},
           Case{"./x.jsonl", "/out/x.jsonl"},
           Case{"../arch/./run.json", "/arch/run.json"},
           Case{"alias.jsonl", "/arch/run.json"},
           Case{"dangling.jsonl", "/arch/new.jsonl"},
           Case{"../link-to-arch/new/../x", "/arch/x"},
           Case{"../abs-link/a.json.gz", "/arch/series/a.json.gz"},
           Case{"missing/../../arch", "/arch"},
           Case{"../loop-a/x", ""},
       }) {
    const std::string got = resolvedPath(c.path);
    EXPECT_EQ(got, c.want.empty() ? "" : root_ + c.want) << c.path;
  }
  EXPECT_EQ(resolvedPath(root_ + "/../" + fs::path(root_).filename().string() + "/out"),
            root_ + "/out");
  EXPECT_EQ(resolvedPath(""), "");
}

TEST_F(OutputPlace, RefusesOutputsInsideTheArchiveOnly) {
  struct Case {
    std::string dir, out, trades;
    std::string refused;  // the option named, "" when the outputs are allowed
  };
  for (const Case& c : {
           Case{"../arch", "../arch/summary.json", "", "-out"},
           Case{"../arch", "x.jsonl", "../link-to-arch/run.json", "-trades-out"},
           Case{"../link-to-arch", "alias.jsonl", "", "-out"},
           Case{"../arch/", "dangling.jsonl", "", "-out"},
           Case{"../arch", "../arch", "", "-out"},
           Case{"../new/archive", "../new/archive/../archive/x", "", "-out"},
           Case{"../arch", "../arch2/x.jsonl", "../arch.jsonl", ""},
           Case{"../arch", "x.jsonl", "", ""},
           Case{"../new/archive", "../new/x.jsonl", "", ""},
       }) {
    const std::string got = refuseOutputsInside(c.dir, "recorded", c.out, c.trades);
    if (c.refused.empty()) {
      EXPECT_EQ(got, "") << c.out;
      continue;
    }
    const std::string& named = c.refused == "-out" ? c.out : c.trades;
    EXPECT_EQ(got, "archive " + c.dir + ": " + c.refused + " " + named +
                       " is inside the archive being recorded; write the output elsewhere")
        << c.out;
  }
}

// The metrics file's rename must never replace an archive's file (its
// manifest, say), through any name.
TEST_F(OutputPlace, RefusesAMetricsFileInsideTheArchive) {
  struct Case {
    std::string dir, metrics;
    bool refused;
  };
  for (const Case& c : {
           Case{"../arch", "../arch/manifest.json", true},
           Case{"../link-to-arch", "../arch/c.prom", true},
           Case{"../arch/", "alias.jsonl", true},
           Case{"../new/archive", "../new/archive/c.prom", true},
           Case{"../arch", "../arch2/c.prom", false},
           Case{"../arch", "c.prom", false},
       }) {
    const std::string got = refuseMetricsInside(c.dir, "replayed", c.metrics);
    EXPECT_EQ(got, c.refused ? "archive " + c.dir + ": CORVANE_METRICS " + c.metrics +
                                   " is inside the archive being replayed; write the metrics "
                                   "elsewhere"
                             : "")
        << c.metrics;
  }
}

TEST_F(OutputPlace, SameDirectoryEntryByDirectoryAndName) {
  struct Case {
    std::string a, b;
    bool same;
  };
  for (const Case& c : {
           Case{"r.jsonl", "r.jsonl", true},
           Case{"r.jsonl", "./r.jsonl", true},  // neither exists yet
           Case{"r.jsonl", root_ + "/out/r.jsonl", true},
           Case{"r.jsonl", ".//r.jsonl", true},
           Case{"../arch/run.json", "../link-to-arch/run.json", true},
           Case{"../out/r.jsonl", "r.jsonl", true},
           Case{"r.jsonl", "s.jsonl", false},
           Case{"r.jsonl", "../arch/r.jsonl", false},
           Case{"alias.jsonl", "../arch/run.json", false},  // a link is an entry of its own
           Case{"missing/r.jsonl", "./missing/r.jsonl", false},
           Case{"../out/", "../out/.", false},
           Case{"", "r.jsonl", false},
           Case{"", "", true},
       }) {
    EXPECT_EQ(sameDirectoryEntry(c.a, c.b), c.same) << c.a << " " << c.b;
    EXPECT_EQ(sameDirectoryEntry(c.b, c.a), c.same) << c.b << " " << c.a;
  }
}

// A metrics file is replaced by a rename: a path where that would take
// lines away from the run's outputs, or replace a link or a device, is
// refused before the run starts (with the run's outputs -out r.jsonl and
// -trades-out t.jsonl, both already there, t.jsonl also reached through a
// hard link).
TEST_F(OutputPlace, MetricsFileThatTheRenameWouldTurnAgainstTheRunIsRefused) {
  for (const char* name : {"r.jsonl", "t.jsonl", "m.prom"}) {
    std::FILE* f = std::fopen(name, "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  fs::create_hard_link("t.jsonl", "hard.prom");
  struct Case {
    std::string metrics;
    std::string why;  // "" when allowed
  };
  for (const Case& c : {
           Case{"m.prom", ""},
           Case{"new.prom", ""},
           Case{"../arch/m.prom", ""},
           Case{"r.jsonl", "it is the -out file"},
           Case{"./r.jsonl", "it is the -out file"},
           Case{root_ + "/out/t.jsonl", "it is the -trades-out file"},
           Case{"hard.prom", "it is the -trades-out file"},
           Case{"alias.jsonl", "not a regular file"},  // a link, replaced by the rename
           Case{"../arch", "not a regular file"},
           Case{"/dev/null", "not a regular file"},
       }) {
    const std::string got = refuseMetricsPlace(c.metrics, "r.jsonl", "t.jsonl");
    if (c.why.empty()) {
      EXPECT_EQ(got, "") << c.metrics;
    } else {
      EXPECT_EQ(got, "CORVANE_METRICS " + c.metrics + ": " + c.why + "; name a file of its own")
          << c.metrics;
    }
  }
}

}  // namespace
}  // namespace corvane
