// Byte-exact JSON text primitives. Strings are escaped so that the text is
// safe to embed in HTML, and every byte that does not belong to a well-formed
// UTF-8 sequence is replaced by \ufffd. Floats use the shortest decimal form
// that reads back as the same double.

#include "json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "hex.h"
#include "utf8.h"

namespace corvane {

namespace {

// True for the ASCII bytes that are copied into a string unchanged.
constexpr std::array<bool, 128> makeSafeASCII() {
  std::array<bool, 128> safe{};
  for (size_t c = 0x20; c < 0x80; ++c) safe[c] = true;
  safe['"'] = false;
  safe['\\'] = false;
  safe['<'] = false;
  safe['>'] = false;
  safe['&'] = false;
  return safe;
}
constexpr std::array<bool, 128> kSafeASCII = makeSafeASCII();

void appendASCIIEscape(std::string* out, unsigned char c) {
  switch (c) {
    case '"': out->append("\\\""); return;
    case '\\': out->append("\\\\"); return;
    case '\b': out->append("\\b"); return;
    case '\t': out->append("\\t"); return;
    case '\n': out->append("\\n"); return;
    case '\f': out->append("\\f"); return;
    case '\r': out->append("\\r"); return;
    default: {
      const char escape[6] = {'\\', 'u', '0', '0', kLowerHexDigits[c >> 4],
                              kLowerHexDigits[c & 0xF]};
      out->append(escape, sizeof escape);
      return;
    }
  }
}

// text is a shortest scientific form ("1e-07", "-1.5e-300", "1e+21").
// Writes it with a one-digit negative exponent stripped of its leading 0:
// "1e-07" becomes "1e-7", while "1e-10" and "1e+21" stay as they are.
void appendExponentForm(std::string* out, std::string_view text) {
  const size_t n = text.size();
  if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    out->append(text.substr(0, n - 2));
    out->push_back(text[n - 1]);
    return;
  }
  out->append(text);
}

// text is a shortest scientific form of a value below 1e21. Writes the same
// digits without an exponent: "1.5e+02" becomes "150", "1.25e+00" "1.25",
// "1e-06" "0.000001", "-0e+00" "-0".
void appendPlainForm(std::string* out, std::string_view text) {
  char buf[48];  // at most a sign, 21 digits before the point or 6 zeros and 17 digits after
  size_t n = 0;
  size_t i = 0;
  if (text[i] == '-') buf[n++] = text[i++];
  char digits[24];
  size_t count = 0;
  for (; text[i] != 'e'; ++i) {
    if (text[i] != '.') digits[count++] = text[i];
  }
  const bool negativeExponent = text[i + 1] == '-';
  int exponent = 0;
  for (i += 2; i < text.size(); ++i) exponent = exponent * 10 + (text[i] - '0');
  if (negativeExponent) exponent = -exponent;

  if (exponent < 0) {
    buf[n++] = '0';
    buf[n++] = '.';
    for (int z = -exponent - 1; z > 0; --z) buf[n++] = '0';
    for (size_t d = 0; d < count; ++d) buf[n++] = digits[d];
  } else {
    const size_t whole = static_cast<size_t>(exponent) + 1;  // digits before the point
    for (size_t d = 0; d < whole; ++d) buf[n++] = d < count ? digits[d] : '0';
    if (count > whole) {
      buf[n++] = '.';
      for (size_t d = whole; d < count; ++d) buf[n++] = digits[d];
    }
  }
  out->append(buf, n);
}

}  // namespace

void appendJSONString(std::string* out, std::string_view s) {
  out->push_back('"');
  size_t runStart = 0;  // start of the bytes not yet copied
  size_t i = 0;
  const auto flush = [&] { out->append(s.data() + runStart, i - runStart); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kSafeASCII[c]) {
        ++i;
        continue;
      }
      flush();
      appendASCIIEscape(out, c);
      runStart = ++i;
      continue;
    }
    const size_t len = utf8SequenceLength(s, i);  // 2 to 4, or 0
    if (len == 0) {
      flush();
      out->append("\\ufffd");
      runStart = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 and E2 80 A9) end lines in JavaScript.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush();
      out->append(s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      i += 3;
      runStart = i;
      continue;
    }
    i += len;
  }
  flush();
  out->push_back('"');
}

void appendJSONInt(std::string* out, int64_t v) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, result.ptr);
}

bool appendJSONNumber(std::string* out, double v) {
  if (!std::isfinite(v)) return false;
  // The shortest scientific form gives the digits; plain notation is laid
  // out from them so that large whole values end in zeros rather than in the
  // exact binary value's digits (1.2345678901234568e20 is written
  // 123456789012345680000).
  char buf[48];
  const auto result = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (result.ec != std::errc()) return false;
  const std::string_view text(buf, static_cast<size_t>(result.ptr - buf));
  const double magnitude = std::fabs(v);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    appendExponentForm(out, text);
  } else {
    appendPlainForm(out, text);
  }
  return true;
}

}  // namespace corvane
