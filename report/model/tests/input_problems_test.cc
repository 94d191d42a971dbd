// Tests of the problems of the inputs named for the reader: files whose
// malformed lines are not among the few listed with their reason.

#include "input_problems.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

InputFile file(const std::string& path, int64_t lines, int64_t records, int64_t malformed) {
  InputFile f;
  f.Path = path;
  f.Lines = lines;
  f.Records = records;
  f.Malformed = malformed;
  return f;
}

// The list of bad lines keeps the first ones of all the files: a later
// file's bad lines may all be left out of it, and are then counted without
// a first line (this used to abort).
TEST(InputProblems, FilesWhoseBadLinesAreNotListedAreCountedWithoutAnExcerpt) {
  Report r;
  r.Files = {file("a1.jsonl", 101, 0, 101), file("a2.jsonl", 1, 0, 1),
             file("a3.jsonl", 3, 2, 1)};
  for (int64_t line = 1; line <= 100; line++) {
    r.Malformed.push_back(BadLine{"a1.jsonl", line, "invalid JSON at byte 0", "x"});
  }
  r.MalformedLines = 103;
  EXPECT_EQ(inputProblems(r),
            (std::vector<std::string>{
                "a1.jsonl: no result record in 101 lines (101 malformed; first at line 1: "
                "invalid JSON at byte 0)",
                "a2.jsonl: no result record in 1 line (1 malformed)",
                "a3.jsonl: 1 of 3 lines malformed and skipped"}));
}

}  // namespace
}  // namespace corvane
