// Parsing of one candle row, the strings of the exchange's answer, into a
// Candle.
//
// The opening time is a base-10 signed 64-bit integer: an optional sign and
// decimal digits, nothing else. The five prices and the volume are decimal
// numbers (optional sign, digits with an optional fraction, optional
// exponent) rounded to the nearest double, or NaN, Inf or Infinity in any
// letter case (the last two with an optional sign). A number too large for a
// double fails; one too small becomes zero of its sign.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "market.h"

namespace corvane {

struct ParsedCandle {
  Candle candle;
  bool ok = false;
};

// Turns one row of at least six strings into a Candle from its first six;
// ok is false (and the candle all zero) when the row is shorter or a field
// does not parse.
ParsedCandle parseCandle(const std::vector<std::string>& a);

// The same on views of a row's fields, as the compact rows of a decoded
// answer give them (candle_rows.h).
ParsedCandle parseCandleFields(std::span<const std::string_view> a);

}  // namespace corvane
