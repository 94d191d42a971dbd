// What the reader should know about the inputs of a merged tally before
// trusting its totals.
#pragma once

#include <string>
#include <vector>

#include "tally.h"

namespace corvane {

// What the reader should know about the inputs before trusting the totals,
// one plain text each (no trailing full stop): files that gave no record or
// had malformed lines, with their counts, and series that come more than
// once (a mix of runs). Empty when every line was a record counted once.
std::vector<std::string> inputProblems(const Report& r);

}  // namespace corvane
