// Matching of JSON member keys to the names of record fields.
//
// A key names a field when it equals the field's name exactly or, failing
// that, when the two are equal under case folding. The folding is the
// program's compatibility contract and must not be "simplified": besides the
// ASCII letters, U+212A KELVIN SIGN folds to 'k' and U+017F LATIN SMALL
// LETTER LONG S to 's' (the two characters outside ASCII whose simple case
// folding is an ASCII letter), and no other character outside ASCII matches.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane {

// The name of a field as the exchange writes it, and the same folded by
// foldKey (written out, so that matching folds only the key).
struct KeyName {
  std::string_view exact;
  std::string_view folded;
};

// A key folded for comparison. No field name is longer than this.
struct FoldedKey {
  static constexpr size_t kMaxSize = 16;
  char bytes[kMaxSize];
  size_t size = 0;

  std::string_view view() const { return std::string_view(bytes, size); }
};

// Folds key into *out. Returns false when the key cannot name any field: it
// holds a character outside ASCII other than the two above, or folds to more
// than FoldedKey::kMaxSize bytes.
bool foldKey(std::string_view key, FoldedKey* out);

// Returns the entry whose `name` (a KeyName) the key names, the exact match
// first; nullptr when none does.
template <typename Entry, size_t N>
const Entry* matchKey(std::string_view key, const Entry (&entries)[N]) {
  for (const Entry& e : entries) {
    if (key == e.name.exact) return &e;
  }
  FoldedKey folded;
  if (!foldKey(key, &folded)) return nullptr;
  for (const Entry& e : entries) {
    if (folded.view() == e.name.folded) return &e;
  }
  return nullptr;
}

}  // namespace corvane
