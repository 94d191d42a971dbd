// Text and colour helpers of the report page: HTML escaping, number
// formatting for people, and the colour scales of the charts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// s made safe for HTML text and attribute values: & < > " ' become
// entities, bytes that are not valid UTF-8 and control characters other
// than tab, line feed and carriage return become U+FFFD.
std::string escapeHTML(std::string_view s);

// s cut to at most maxBytes bytes, at a UTF-8 character boundary, with "…"
// appended when something was cut. For labels; tooltips keep the whole text.
std::string shortenText(std::string_view s, size_t maxBytes);

// Names in table cells and labels are cut to this many bytes.
inline constexpr size_t kCellNameBytes = 60;

// A name for a table cell or label: cut to kCellNameBytes, then escaped.
std::string cellName(std::string_view name);

// 1234567 -> "1,234,567"; -5 -> "-5".
std::string formatCount(int64_t n);

// v with exactly `decimals` decimals (0 to 6) and thousands separators,
// halves rounded away from zero as the sweep rounds; a value that shows as
// zero never carries a minus sign.
std::string formatFixed(double v, int decimals);

// As formatFixed, with a leading "+" on values above zero.
std::string formatSigned(double v, int decimals);

// A fraction as a percentage: 0.5734 -> "57.3%".
std::string formatPercent(double fraction, int decimals);

// The shortest text that reads back as v ("0.1", "0.05", "3487.25"): for
// thresholds and machine-readable values.
std::string formatShortest(double v);

// The class of a ROI cell: "pos" above 0, "neg" below, "" at 0 or unknown.
std::string roiClass(double v);

// At most about six characters for a heatmap cell: "-12.3", "456", "1,234",
// "-12.3k", "4.5M".
std::string formatCompact(double v);

struct Rgb {
  double r = 0, g = 0, b = 0;  // 0 to 255
};

// "#rrggbb".
std::string hexColour(Rgb c);

// Diverging scale for a value t in [-1, 1]: red below 0, near-white at 0,
// blue above. Values outside are clamped.
Rgb divergingColour(double t);

// Sequential scale for t in [0, 1]: pale green to deep blue. Clamped.
Rgb sequentialColour(double t);

// A text colour that stays readable on `background`.
std::string textColourOn(Rgb background);

}  // namespace corvane
