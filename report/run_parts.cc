// What the page draws of a run besides its model. See run_parts.h.

#include "run_parts.h"

#include <utility>

namespace corvane {

std::string sourceName(const RunSource& run) {
  if (!run.Name.empty()) return run.Name;
  const std::string& first = run.Results.front();
  if (run.Results.size() == 1) return first;
  return first + " and " + std::to_string(run.Results.size() - 1) + " more";
}

// The -archive directories come first, then any found inside the run directory; files given by
// name add none.
std::vector<std::string> archiveDirsOf(const ReportArgs& args, const RunSource& source) {
  std::vector<std::string> dirs = args.Archives;
  if (!source.Name.empty()) {
    for (std::string& dir : archiveDirsIn(source.Name)) dirs.push_back(std::move(dir));
  }
  return dirs;
}

// Texts that parseSeriesRef rejects are left out without a message.
std::vector<SeriesRef> askedSeries(const ReportArgs& args) {
  std::vector<SeriesRef> out;
  for (const std::string& text : args.Series) {
    SeriesRef ref;
    if (parseSeriesRef(text, &ref)) out.push_back(std::move(ref));
  }
  return out;
}

// One entry per key, in key order, filled in place by findComboExtremes.
std::vector<ComboExtremes> extremesOf(const Report& model, const std::vector<ComboKey>& keys) {
  std::vector<ComboExtremes> out;
  for (const ComboKey& k : keys) {
    out.emplace_back();
    out.back().Combo = k;
  }
  findComboExtremes(model, &out);
  return out;
}

// Keys keep the order sectionCombos gives.
std::vector<ComboKey> sectionKeys(const Verdict& v) {
  std::vector<ComboKey> keys;
  for (const ComboFigures* c : sectionCombos(v)) keys.push_back(c->Key);
  return keys;
}

}  // namespace corvane
