// Text and colour helpers of the report page. See format.h.

#include "format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "rounding.h"
#include "utf8.h"

namespace corvane {

namespace {

// True for the C1 control characters U+0080 to U+009F (UTF-8 C2 80 to C2 9F).
bool isC1Control(std::string_view seq) {
  // The sequence has already been checked as valid UTF-8, so a second byte up to 0x9F after 0xC2
  // covers exactly 0x80 to 0x9F.
  return seq.size() == 2 && static_cast<unsigned char>(seq[0]) == 0xC2 &&
         static_cast<unsigned char>(seq[1]) <= 0x9F;
}

// Inserts thousands separators into a run of digits.
std::string groupDigits(std::string_view digits) {
  std::string out;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; i++) {
    // A comma goes before each digit whose count of remaining digits is a multiple of 3: "1234567"
    // gets one at i=1 (6 left) and one at i=4 (3 left), giving "1,234,567".
    if (i > 0 && (n - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Groups the integer part of a plain decimal text like "-1234.50".
std::string groupNumberText(std::string_view text) {
  std::string sign;
  // The sign is taken off first so it is not counted as a digit; the part from the point onward is
  // kept unchanged.
  if (!text.empty() && text[0] == '-') {
    sign = "-";
    text.remove_prefix(1);
  }
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view rest = point == std::string_view::npos ? "" : text.substr(point);
  return sign + groupDigits(whole) + std::string(rest);
}

// True when a formatted number is a zero ("0", "-0.00").
bool showsZero(std::string_view text) {
  // Text made only of minus signs, zeros, points and commas shows zero; "n/a" and "∞" do not.
  return text.find_first_not_of("-0.,") == std::string_view::npos;
}

Rgb mix(Rgb a, Rgb b, double t) {
  return Rgb{a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// Piecewise-linear interpolation over evenly spaced colour stops, t in [0, 1].
template <size_t N>
Rgb interpolate(const Rgb (&stops)[N], double t) {
  // The !(t > 0) test also sends NaN to the first stop. Because t >= 1 is handled next, i + 1
  // stays in range.
  if (!(t > 0)) return stops[0];
  if (t >= 1) return stops[N - 1];
  // With 5 stops and t = 0.6, pos is 2.4, so stops 2 and 3 are mixed at 0.4.
  const double pos = t * (N - 1);
  const size_t i = static_cast<size_t>(pos);
  return mix(stops[i], stops[i + 1], pos - static_cast<double>(i));
}

}  // namespace

std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    // A length of 0 marks an invalid lead or sequence. One byte is replaced and skipped, so a cut
    // three-byte sequence of two bytes gives two U+FFFD.
    const size_t len = utf8SequenceLength(s, 0);
    if (len == 0) {
      out += kReplacementChar;
      s.remove_prefix(1);
      continue;
    }
    const std::string_view seq = s.substr(0, len);
    s.remove_prefix(len);
    // Valid multi-byte characters pass through as they are, except C1 controls.
    if (len > 1) {
      out += isC1Control(seq) ? kReplacementChar : seq;
      continue;
    }
    const char c = seq[0];
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
      case '\n':
      case '\r':
        out += c;
        break;
      default:
        // Other C0 controls and DEL become U+FFFD; tab, line feed and carriage return were kept
        // above.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += kReplacementChar;
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string shortenText(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut--;
  return std::string(s.substr(0, cut)) + "…";
}

std::string cellName(std::string_view name) {
  return escapeHTML(shortenText(name, kCellNameBytes));
}

std::string formatCount(int64_t n) {
  char buf[32];
  // 32 bytes holds any int64 with its sign, so the error code is not needed.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  return groupNumberText(std::string_view(buf, static_cast<size_t>(end - buf)));
}

std::string formatFixed(double v, int decimals) {
  // NaN gives "n/a" and infinities give "∞" or "-∞", before any rounding.
  if (!std::isfinite(v)) return std::isnan(v) ? "n/a" : (v > 0 ? "∞" : "-∞");
  // Halves away from zero, as the sweep rounds (printf would round an exact
  // half to even); a value too large to scale keeps its digits.
  if (const double rounded = roundDecimals(v, decimals); std::isfinite(rounded)) v = rounded;
  // 400 bytes holds the largest double in %f form, over 300 digits, plus the decimals.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  std::string_view text(buf);
  // -0.004 at two decimals prints "-0.00"; the minus is dropped so zero never shows a sign.
  if (showsZero(text) && text[0] == '-') text.remove_prefix(1);
  return groupNumberText(text);
}

std::string formatSigned(double v, int decimals) {
  std::string text = formatFixed(v, decimals);
  // The "+" is added only when v is above 0 and does not print as zero, so 0.001 at two decimals
  // gives "0.00".
  if (v <= 0 || showsZero(text)) return text;
  std::string out = "+";
  out += text;
  return out;
}

std::string formatPercent(double fraction, int decimals) {
  return formatFixed(fraction * 100, decimals) + "%";
}

std::string formatShortest(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  // Errors give "n/a" instead of a partial text.
  if (ec != std::errc()) return "n/a";
  return std::string(buf, end);
}

std::string roiClass(double v) { return v > 0 ? "pos" : v < 0 ? "neg" : ""; }

std::string formatCompact(double v) {
  const double a = std::fabs(v);
  if (!std::isfinite(v)) return formatFixed(v, 0);
  // At 1e4 and above the value is scaled with one decimal (−12345 gives "-12.3k"). From 100 it
  // shows whole numbers with separators (1234.5 gives "1,235"), and below 100 one decimal.
  if (a >= 1e9) return formatFixed(v / 1e9, 1) + "G";
  if (a >= 1e6) return formatFixed(v / 1e6, 1) + "M";
  if (a >= 1e4) return formatFixed(v / 1e3, 1) + "k";
  if (a >= 100) return formatFixed(v, 0);
  return formatFixed(v, 1);
}

std::string hexColour(Rgb c) {
  const auto channel = [](double x) {
    // Channels are clamped to 0–255 and rounded, so colours mixed outside the range still give two
    // hex digits.
    return static_cast<int>(std::lround(std::clamp(x, 0.0, 255.0)));
  };
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", channel(c.r), channel(c.g), channel(c.b));
  return buf;
}

Rgb divergingColour(double t) {
  // Red through a warm white to blue.
  static const Rgb stops[] = {
      {178, 24, 43}, {239, 138, 98}, {247, 244, 240}, {103, 169, 207}, {33, 102, 172},
  };
  // Maps [-1, 1] onto [0, 1]. t = 0 lands at 0.5, exactly the middle stop (pos 2.0).
  return interpolate(stops, (std::clamp(t, -1.0, 1.0) + 1) / 2);
}

Rgb sequentialColour(double t) {
  static const Rgb stops[] = {
      {240, 249, 232}, {186, 228, 188}, {123, 204, 196}, {67, 162, 202}, {8, 104, 172},
  };
  return interpolate(stops, std::clamp(t, 0.0, 1.0));
}

std::string textColourOn(Rgb background) {
  // Perceived brightness with the Rec. 601 weights; below 140, white text is used.
  const double luminance = 0.299 * background.r + 0.587 * background.g + 0.114 * background.b;
  return luminance < 140 ? "#ffffff" : "#1f2328";
}

}  // namespace corvane
