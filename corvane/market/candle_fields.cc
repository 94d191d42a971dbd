// Parsing of candle fields into numbers: see candle_fields.h for the rules.
// Nothing here knows about JSON; the rows arrive as decoded strings.

#include "candle_fields.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace corvane {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

size_t skipDigits(std::string_view s, size_t* i) {
  size_t start = *i;
  while (*i < s.size() && isDigit(s[*i])) ++*i;
  return *i - start;
}

// Base-10 signed 64-bit integer: an optional sign, then one or more digits.
//
// The option parser (flags.cc) has an integer parser of its own, and both are
// needed: option values may carry base prefixes and underscores and report
// syntax and range errors apart, while a candle's opening time is plain
// decimal digits or nothing. Do not merge them.
bool parseDecimalInt64(std::string_view s, int64_t* out) {
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  const uint64_t limit =
      negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t magnitude = 0;
  for (; i < s.size(); ++i) {
    if (!isDigit(s[i])) return false;
    const uint64_t digit = static_cast<uint64_t>(s[i] - '0');
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  *out = static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
  return true;
}

bool equalsIgnoreCase(std::string_view s, std::string_view lowerWord) {
  if (s.size() != lowerWord.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerWord[i]) return false;
  }
  return true;
}

// "NaN" without a sign, "Inf" and "Infinity" with an optional one, in any
// letter case.
bool parseSpecialFloat(std::string_view s, double* out) {
  if (equalsIgnoreCase(s, "nan")) {
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (equalsIgnoreCase(s, "inf") || equalsIgnoreCase(s, "infinity")) {
    const double inf = std::numeric_limits<double>::infinity();
    *out = negative ? -inf : inf;
    return true;
  }
  return false;
}

// Reports whether the decimal number with the given mantissa digits (a '.'
// may stand among them) and decimal exponent is at least 1 in magnitude.
// Used only to tell overflow from underflow when the conversion reports a
// value out of range, which happens only far from 1.
bool magnitudeAtLeastOne(std::string_view mantissa, std::string_view exponent) {
  int64_t digits = 0;      // digits seen so far
  int64_t intDigits = -1;  // digits before the point, once it is seen
  int64_t lead = -1;       // index of the leading non-zero digit
  for (char c : mantissa) {
    if (c == '.') {
      intDigits = digits;
      continue;
    }
    if (lead < 0 && c != '0') lead = digits;
    ++digits;
  }
  if (intDigits < 0) intDigits = digits;
  if (lead < 0) return false;
  const int64_t power = intDigits - 1 - lead;  // power of ten of the lead digit
  constexpr int64_t kCap = int64_t{1} << 40;
  int64_t exp = 0;
  bool negativeExp = false;
  size_t i = 0;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negativeExp = exponent[0] == '-';
    i = 1;
  }
  for (; i < exponent.size(); ++i) {
    if (exp < kCap) exp = exp * 10 + (exponent[i] - '0');
  }
  return power + (negativeExp ? -exp : exp) >= 0;
}

// Decimal number: optional sign, digits with an optional fraction (at least
// one digit in all), optional exponent; converted to the nearest double.
// Fails when the magnitude is too large for a double; a value too small
// becomes zero of its sign.
bool parseDecimalFloat(std::string_view s, double* out) {
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  const size_t mantissaStart = i;
  size_t digits = skipDigits(s, &i);
  if (i < s.size() && s[i] == '.') {
    ++i;
    digits += skipDigits(s, &i);
  }
  if (digits == 0) return false;
  const size_t mantissaEnd = i;
  size_t exponentStart = i;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    exponentStart = i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (skipDigits(s, &i) == 0) return false;
  }
  if (i != s.size()) return false;

  // from_chars takes a '-' but no '+'.
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  const char* last = s.data() + s.size();
  double value = 0;
  const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    const std::string_view mantissa = s.substr(mantissaStart, mantissaEnd - mantissaStart);
    const std::string_view exponent =
        exponentStart < s.size() ? s.substr(exponentStart) : std::string_view();
    if (magnitudeAtLeastOne(mantissa, exponent)) return false;
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != last) {
    return false;
  }
  *out = value;
  return true;
}

bool parseFloat64(std::string_view s, double* out) {
  return parseDecimalFloat(s, out) || parseSpecialFloat(s, out);
}

}  // namespace

ParsedCandle parseCandleFields(std::span<const std::string_view> a) {
  ParsedCandle result;
  if (a.size() < 6) return result;
  Candle c;
  if (!parseDecimalInt64(a[0], &c.OpenTime)) return result;
  double* const fields[] = {&c.Open, &c.High, &c.Low, &c.Close, &c.Volume};
  for (size_t i = 0; i < 5; ++i) {
    if (!parseFloat64(a[i + 1], fields[i])) return result;
  }
  result.candle = c;
  result.ok = true;
  return result;
}

ParsedCandle parseCandle(const std::vector<std::string>& a) {
  if (a.size() < 6) return {};
  const std::string_view first[] = {a[0], a[1], a[2], a[3], a[4], a[5]};
  return parseCandleFields(first);
}

}  // namespace corvane
