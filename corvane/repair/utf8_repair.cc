// Repair of text that is not well-formed UTF-8: see utf8_repair.h.
//
// The scan (findInvalidUtf8) skips runs of ASCII eight bytes at a time; the
// exchange's answers are almost all ASCII, so a body without anything to
// repair costs little more than one pass over its bytes.

#include "utf8_repair.h"

#include <cstddef>
#include <string>
#include <string_view>

#include "utf8.h"

namespace corvane {

std::string_view repairUtf8(std::string_view text, std::string* storage, bool* copied) {
  size_t bad = findInvalidUtf8(text, 0);
  *copied = bad < text.size();
  if (!*copied) return text;
  storage->clear();
  storage->reserve(text.size() + 64);
  size_t done = 0;
  while (bad < text.size()) {
    storage->append(text.data() + done, bad - done);
    storage->append(kReplacementChar);
    done = bad + 1;
    bad = findInvalidUtf8(text, done);
  }
  storage->append(text.data() + done, text.size() - done);
  return *storage;
}

}  // namespace corvane
