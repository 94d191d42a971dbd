// Inputs that cannot be read twice. The run drawn in detail is read once
// for its tally and again for its sections' trades and its charts; a pipe
// (`-trades <(zcat trades.jsonl.gz)`, /dev/stdin) gives its lines only
// once, so each such input is first copied whole into a temporary file,
// which is read in its place under the name the user gave.
#pragma once

#include <string>
#include <vector>

namespace corvane {

struct SpooledFile {
  std::string Original;  // the name given on the command line
  std::string Copy;      // the temporary file read in its place
};

// The temporary copies made; each is removed when this is destroyed.
struct Spool {
  std::vector<SpooledFile> Files;
  Spool() = default;
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool();
};

// Replaces every name in `paths` that is not a regular file (a pipe, a
// character device) by a copy of its contents in $TMPDIR (else /tmp).
// Names that do not exist are left for the reading to report. Returns an
// error text naming the input when it cannot be read or copied.
std::string spoolUnrereadable(std::vector<std::string>& paths, Spool& spool);

// The name the user gave for `path`: the original of a copy, else path.
const std::string& givenName(const Spool& spool, const std::string& path);

}  // namespace corvane
