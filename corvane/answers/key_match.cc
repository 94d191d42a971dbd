// Case folding of member keys: see key_match.h, whose rules are the
// program's compatibility contract.

#include "key_match.h"

#include <cstddef>
#include <string_view>

namespace corvane {

namespace {

constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";  // U+212A, folds to 'k'
constexpr std::string_view kLongS = "\xC5\xBF";           // U+017F, folds to 's'

}  // namespace

bool foldKey(std::string_view key, FoldedKey* out) {
  size_t n = 0;
  for (size_t i = 0; i < key.size(); ++i) {
    if (n == FoldedKey::kMaxSize) return false;
    char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      if (key.substr(i, kKelvinSign.size()) == kKelvinSign) {
        c = 'k';
        i += kKelvinSign.size() - 1;
      } else if (key.substr(i, kLongS.size()) == kLongS) {
        c = 's';
        i += kLongS.size() - 1;
      } else {
        return false;
      }
    }
    out->bytes[n++] = c;
  }
  out->size = n;
  return true;
}

}  // namespace corvane
