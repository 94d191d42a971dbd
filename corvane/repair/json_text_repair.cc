// Rewrites of JSON text before parsing: see json_text_repair.h.
//
// Both walk the text once and track only whether they stand inside a string;
// they do not check that the text is well-formed JSON, which is the parser's
// job afterwards.

#include "json_text_repair.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "hex.h"

namespace corvane {
namespace {

// The code unit of a "\uXXXX" escape at text[i], or -1.
int unicodeEscapeAt(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hexDigitValue(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool isHighSurrogate(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isNumberChar(char c) {
  return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Reports whether s is exactly one JSON number.
bool isJsonNumber(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i < n && s[i] == '0') {
    ++i;
  } else if (i < n && isDigit(s[i])) {
    while (i < n && isDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i == n || !isDigit(s[i])) return false;
    while (i < n && isDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == n || !isDigit(s[i])) return false;
    while (i < n && isDigit(s[i])) ++i;
  }
  return i == n;
}

}  // namespace

bool repairLoneSurrogates(std::string* text) {
  bool changed = false;
  bool inString = false;
  std::string& t = *text;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (!inString) {
      if (c == '"') inString = true;
      continue;
    }
    if (c == '"') {
      inString = false;
    } else if (c == '\\') {
      int u = unicodeEscapeAt(t, i);
      if (isHighSurrogate(u) && isLowSurrogate(unicodeEscapeAt(t, i + 6))) {
        i += 11;  // a proper pair
        continue;
      }
      if (isHighSurrogate(u) || isLowSurrogate(u)) {
        t.replace(i, 6, "\\ufffd");
        changed = true;
      }
      i += (u >= 0) ? 5 : 1;
    }
  }
  return changed;
}

void blankNumbers(std::string* text) {
  std::string& s = *text;
  const size_t n = s.size();
  bool inString = false;
  size_t i = 0;
  while (i < n) {
    const char c = s[i];
    if (inString) {
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '"') inString = false;
      ++i;
    } else if (c == '"') {
      inString = true;
      ++i;
    } else if (c == '-' || isDigit(c)) {
      size_t end = i;
      while (end < n && isNumberChar(s[end])) ++end;
      if (isJsonNumber(std::string_view(s).substr(i, end - i))) {
        s[i] = '0';
        std::memset(&s[i + 1], ' ', end - i - 1);
      }
      i = end;
    } else {
      ++i;
    }
  }
}

}  // namespace corvane
