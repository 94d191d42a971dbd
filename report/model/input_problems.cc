// What the reader should know about the inputs. See input_problems.h.

#include "input_problems.h"

#include <algorithm>

namespace corvane {

namespace {

std::string plural(int64_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The first listed malformed line of `path`, as "first at line N: reason";
// "" when none of its lines is among those listed (the list keeps the first
// lines of all the files, so a later file may have none).
std::string firstBadLine(const Report& r, const std::string& path) {
  for (const BadLine& b : r.Malformed) {
    if (b.File == path) return "first at line " + std::to_string(b.Line) + ": " + b.Reason;
  }
  return "";
}

}  // namespace

std::vector<std::string> inputProblems(const Report& r) {
  std::vector<std::string> out;
  for (const InputFile& f : r.Files) {
    const std::string kind = f.IsTrades ? "trade" : "result";
    // An empty trades file is what a run (or a shard) without trades writes;
    // an empty results file, only a shard without symbols, as its summary says.
    const bool meantEmpty =
        f.Lines == 0 && (f.IsTrades || std::find(r.MeantEmpty.begin(), r.MeantEmpty.end(),
                                                 f.Path) != r.MeantEmpty.end());
    if (f.Records == 0 && !meantEmpty) {
      std::string text = f.Path + ": no " + kind + " record in " + plural(f.Lines, "line", "lines");
      if (f.Malformed > 0) {
        const std::string first = firstBadLine(r, f.Path);
        text += " (" + std::to_string(f.Malformed) + " malformed" +
                (first.empty() ? "" : "; " + first) + ")";
      }
      out.push_back(text);
    } else if (f.Malformed > 0) {
      const std::string first = firstBadLine(r, f.Path);
      out.push_back(f.Path + ": " + std::to_string(f.Malformed) + " of " +
                    plural(f.Lines, "line", "lines") + " malformed and skipped" +
                    (first.empty() ? "" : " (" + first + ")"));
    }
  }
  const RunMix& m = r.Mix;
  if (!mixesRuns(m)) return out;
  std::string text = "the files mix runs:";
  std::string sep = " ";
  if (m.OtherStamp > 0) {
    text += sep + plural(m.OtherStamp, "record repeats a series", "records repeat series") +
            " under another run stamp";
    sep = "; ";
  }
  if (m.OtherValues > 0) {
    text += sep + plural(m.OtherValues, "record repeats a series", "records repeat series") +
            " under the same run stamp with other values";
    sep = "; ";
  }
  if (m.Repeated > 0) {
    text += sep + plural(m.Repeated, "record is", "records are") +
            " repeated exactly and counted once";
  }
  if (!m.Examples.empty()) {
    text += " (";
    for (size_t i = 0; i < m.Examples.size(); i++) text += (i ? "; " : "") + m.Examples[i];
    text += ")";
  }
  out.push_back(text);
  return out;
}

}  // namespace corvane
