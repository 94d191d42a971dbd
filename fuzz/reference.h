// Shared pieces of the fuzz targets: the check macro that turns a broken
// property into a crash libFuzzer records, and small reference versions of
// the rules under test (UTF-8 repair, integer and float parsing), written
// independently of the code they are compared against.
#pragma once

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// Aborts with the failed condition and a note when a property does not hold.
#define FUZZ_CHECK(cond, note)                                                    \
  do {                                                                            \
    if (!(cond)) {                                                                \
      std::fprintf(stderr, "%s:%d: check failed: %s (%s)\n", __FILE__, __LINE__, \
                   #cond, note);                                                  \
      std::abort();                                                               \
    }                                                                             \
  } while (0)

namespace corvane::fuzz {

inline bool sameBits(double a, double b) {
  uint64_t x = 0;
  uint64_t y = 0;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

// Equal values, where any NaN equals any NaN and zeros must agree in sign.
inline bool sameValue(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return sameBits(a, b);
}

// Splits bytes at every occurrence of sep; n separators give n + 1 fields.
inline std::vector<std::string> splitAt(std::string_view s, char sep) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      fields.emplace_back(s.substr(start));
      return fields;
    }
    fields.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// ---------------------------------------------------------------------------
// UTF-8 (RFC 3629), decoded by arithmetic on the code point rather than by
// tables of allowed second bytes.

// Returns the length of the well-formed sequence at s[i], or 0.
inline size_t wellFormedLength(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char lead = byte(0);
  size_t len = 0;
  uint32_t cp = 0;
  uint32_t smallest = 0;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) {
    len = 2, cp = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, cp = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, cp = lead & 0x07, smallest = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (byte(k) & 0x3F);
  }
  if (cp < smallest || cp > 0x10FFFF) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return len;
}

// Every byte that is not part of a well-formed sequence becomes U+FFFD.
inline std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const size_t len = wellFormedLength(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

inline bool isWellFormedUtf8(std::string_view s) {
  return replaceInvalidUtf8(s) == s;
}

// ---------------------------------------------------------------------------
// Numbers of a candle row.

inline bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// An optional sign and decimal digits, within the 64-bit range.
inline bool referenceParseInt64(std::string_view s, int64_t* out) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (!allDigits(digits)) return false;
  // from_chars takes a '-' but no '+'.
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  const char* last = s.data() + s.size();
  int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(first, last, value, 10);
  if (ec != std::errc() || ptr != last) return false;
  *out = value;
  return true;
}

inline bool equalsLower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] + 32) : s[i];
    if (c != lower[i]) return false;
  }
  return true;
}

// Decimal text (sign, digits with an optional point, at least one digit,
// optional exponent) to the nearest double by strtod, refused when it
// overflows; or NaN without a sign, Inf and Infinity with an optional one.
inline bool referenceParseFloat(std::string_view s, double* out) {
  if (equalsLower(s, "nan")) {
    *out = NAN;
    return true;
  }
  std::string_view rest = s;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (equalsLower(rest, "inf") || equalsLower(rest, "infinity")) {
    *out = negative ? -INFINITY : INFINITY;
    return true;
  }
  size_t i = 0;
  size_t digits = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++digits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    if (!allDigits(rest.substr(i))) return false;
    i = rest.size();
  }
  if (i != rest.size()) return false;
  const std::string text(s);
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || std::isinf(value)) return false;
  *out = value;
  return true;
}

// Inside JSON strings, every "\uXXXX" escape of a surrogate that does not
// form a high-low pair with its neighbour becomes "\ufffd". Written apart
// from the decoder's own repair: the escapes of each string are collected
// first, then the unpaired ones are rewritten.
inline std::string replaceLoneSurrogateEscapes(std::string_view s) {
  std::string out(s);
  auto unit = [&](size_t at) -> long {
    if (at + 6 > out.size() || out.compare(at, 2, "\\u") != 0) return -1;
    char* end = nullptr;
    std::string hex = out.substr(at + 2, 4);
    if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return -1;
    return std::strtol(hex.c_str(), &end, 16);
  };
  size_t i = 0;
  while (i < out.size()) {
    if (out[i] != '"') {
      ++i;
      continue;
    }
    // One string: the positions of its \u escapes, in order.
    std::vector<size_t> escapes;
    size_t j = i + 1;
    while (j < out.size() && out[j] != '"') {
      if (out[j] == '\\') {
        if (unit(j) >= 0) escapes.push_back(j);
        j += 2;
      } else {
        ++j;
      }
    }
    for (size_t k = 0; k < escapes.size(); ++k) {
      long u = unit(escapes[k]);
      bool high = u >= 0xD800 && u <= 0xDBFF;
      bool low = u >= 0xDC00 && u <= 0xDFFF;
      bool pairsNext = high && k + 1 < escapes.size() && escapes[k + 1] == escapes[k] + 6 &&
                       unit(escapes[k + 1]) >= 0xDC00 && unit(escapes[k + 1]) <= 0xDFFF;
      if (pairsNext) {
        ++k;  // the pair stays
      } else if (high || low) {
        out.replace(escapes[k], 6, "\\ufffd");
      }
    }
    i = j + 1;
  }
  return out;
}

}  // namespace corvane::fuzz
