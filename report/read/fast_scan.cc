// A fast reader of result and trade lines in the sweep's own shape. See
// fast_scan.h.

#include "fast_scan.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <limits>

#include "record_lines.h"
#include "schema.h"

namespace corvane {

namespace {

struct Cursor {
  const char* p;
  const char* end;
};

// Consumes `text` exactly.
bool expect(Cursor& c, std::string_view text) {
  if (static_cast<size_t>(c.end - c.p) < text.size()) return false;
  if (std::memcmp(c.p, text.data(), text.size()) != 0) return false;
  c.p += text.size();
  return true;
}

// Consumes the character `ch`.
bool expectChar(Cursor& c, char ch) {
  if (c.p == c.end || *c.p != ch) return false;
  c.p++;
  return true;
}

// `"name":` for a member name, after a comma unless it is the first.
bool member(Cursor& c, std::string_view name, bool first) {
  const char* p = c.p;
  if (!first) {
    if (p == c.end || *p != ',') return false;
    p++;
  }
  if (static_cast<size_t>(c.end - p) < name.size() + 3) return false;
  if (p[0] != '"' || std::memcmp(p + 1, name.data(), name.size()) != 0 ||
      p[name.size() + 1] != '"' || p[name.size() + 2] != ':') {
    return false;
  }
  c.p = p + name.size() + 3;
  return true;
}

// Whether any byte of [p, end) is one that a plain string cannot hold: a
// backslash, a control character or a byte above 0x7E (those the general
// reader checks). Written without an early exit, so that it runs in
// vectors.
bool hasEscapeOrNonASCII(const char* p, const char* end) {
  unsigned bad = 0;
  for (; p < end; p++) {
    const unsigned char ch = static_cast<unsigned char>(*p);
    bad |= static_cast<unsigned>(ch == '\\') | static_cast<unsigned>(ch < 0x20) |
           static_cast<unsigned>(ch >= 0x7F);
  }
  return bad != 0;
}

// The extent of a string of plain printable ASCII, after its opening
// quote; the cursor is left after its closing quote.
bool plainExtent(Cursor& c, std::string_view* text) {
  if (!expectChar(c, '"')) return false;
  const char* start = c.p;
  const void* quote = std::memchr(start, '"', static_cast<size_t>(c.end - start));
  if (quote == nullptr) return false;
  const char* close = static_cast<const char*>(quote);
  if (hasEscapeOrNonASCII(start, close)) return false;
  *text = std::string_view(start, static_cast<size_t>(close - start));
  c.p = close + 1;
  return true;
}

bool plainString(Cursor& c, std::string* out) {
  std::string_view text;
  if (!plainExtent(c, &text)) return false;
  out->assign(text);
  return true;
}

// A string the record does not keep.
bool skipString(Cursor& c) {
  std::string_view ignored;
  return plainExtent(c, &ignored);
}

// A number as written, in JSON's grammar: its text and, when it has at most
// kMaxExactDigits digits, their value as a whole number (the point left
// out) and how many of them follow the point.
constexpr int kMaxExactDigits = 15;  // 10¹⁵ − 1 < 2⁵³: exact in a double
struct NumberText {
  std::string_view text;
  bool negative = false;
  bool hasFraction = false;
  bool hasExponent = false;
  int digitCount = 0;  // all digits before the exponent
  int fractionDigits = 0;
  uint64_t digitValue = 0;  // valid when digitCount <= kMaxExactDigits
};

// Adds the digits at the cursor to `n`; false when there is none.
bool digits(Cursor& c, NumberText& n, bool fraction) {
  const char* start = c.p;
  while (c.p < c.end && *c.p >= '0' && *c.p <= '9') {
    if (n.digitCount < kMaxExactDigits) n.digitValue = n.digitValue * 10 + (*c.p - '0');
    n.digitCount++;
    if (fraction) n.fractionDigits++;
    c.p++;
  }
  return c.p > start;
}

bool exponentDigits(Cursor& c) {
  const char* start = c.p;
  while (c.p < c.end && *c.p >= '0' && *c.p <= '9') c.p++;
  return c.p > start;
}

bool jsonNumber(Cursor& c, NumberText* n) {
  const char* start = c.p;
  *n = NumberText{};
  if (c.p < c.end && *c.p == '-') {
    n->negative = true;
    c.p++;
  }
  if (c.p < c.end && *c.p == '0') {
    n->digitCount = 1;
    c.p++;
  } else if (!(c.p < c.end && *c.p >= '1' && *c.p <= '9') || !digits(c, *n, false)) {
    return false;
  }
  if (c.p < c.end && *c.p == '.') {
    c.p++;
    if (!digits(c, *n, true)) return false;
    n->hasFraction = true;
  }
  if (c.p < c.end && (*c.p == 'e' || *c.p == 'E')) {
    c.p++;
    if (c.p < c.end && (*c.p == '+' || *c.p == '-')) c.p++;
    if (!exponentDigits(c)) return false;
    n->hasExponent = true;
  }
  n->text = std::string_view(start, static_cast<size_t>(c.p - start));
  return true;
}

// 10ⁿ for n up to kMaxExactDigits, each exact in a double.
constexpr double kPowersOfTen[kMaxExactDigits + 1] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// The double nearest to the number. A decimal of at most 15 digits without
// exponent is its digits over a power of ten: both are exact doubles, so
// the one division, correctly rounded, is the nearest double (Clinger's
// fast path). Any other goes to the full conversion.
bool numberValue(const NumberText& n, double* out) {
  if (!n.hasExponent && n.digitCount <= kMaxExactDigits) {
    const double v = static_cast<double>(n.digitValue) / kPowersOfTen[n.fractionDigits];
    *out = n.negative ? -v : v;
    return true;
  }
  const auto [ptr, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), *out);
  return ec == std::errc() && ptr == n.text.data() + n.text.size() && std::isfinite(*out);
}

// A finite number, as a double. A number without fraction or exponent is a
// whole number to the general reader, so "-0" is 0 there and here.
bool number(Cursor& c, double* out) {
  NumberText n;
  if (!jsonNumber(c, &n) || !numberValue(n, out)) return false;
  if (!n.hasFraction && !n.hasExponent && *out == 0) *out = 0;
  return true;
}

// A whole number within int64, written without fraction or exponent.
bool integer(Cursor& c, int64_t* out) {
  NumberText n;
  if (!jsonNumber(c, &n) || n.hasFraction || n.hasExponent) return false;
  if (n.digitCount <= kMaxExactDigits) {
    const int64_t v = static_cast<int64_t>(n.digitValue);
    *out = n.negative ? -v : v;
    return true;
  }
  const auto [ptr, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), *out);
  return ec == std::errc() && ptr == n.text.data() + n.text.size();
}

// A whole number from 0 to the int64 maximum, written without fraction or
// exponent (others go to the general reader, which refuses or reads them).
bool count(Cursor& c, int64_t* out) {
  const char* start = c.p;
  return integer(c, out) && *start != '-' && c.p - start <= 18;
}

// A finite number the record does not keep. Without an exponent, fewer
// than 309 digits are below the largest double.
bool anyNumber(Cursor& c) {
  NumberText n;
  if (!jsonNumber(c, &n)) return false;
  if (!n.hasExponent && n.digitCount < 309) return true;
  double ignored;
  return numberValue(n, &ignored);
}

// A finite number within the largest ROI.
bool roi(Cursor& c, double* out) { return number(c, out) && std::fabs(*out) <= kMaxAbsROI; }

}  // namespace

bool scanResultLine(std::string_view line, ResultLine* out) {
  Cursor c{line.data(), line.data() + line.size()};
  // Every member of `out` is set (its texts keep their room for the next line).
  out->IsError = false;
  out->Error.clear();
  if (!expectChar(c, '{')) return false;
  if (!member(c, keys::runAt, true) || !plainString(c, &out->RunAt)) return false;
  if (!member(c, keys::host, false) || !plainString(c, &out->Host)) return false;
  if (!member(c, keys::provider, false) || !skipString(c)) return false;
  if (!member(c, keys::instId, false) || !plainString(c, &out->InstID)) return false;
  if (!member(c, keys::interval, false) || !plainString(c, &out->Interval)) return false;
  if (!member(c, keys::strategy, false) || !plainString(c, &out->Strategy)) return false;
  if (!member(c, keys::threshold, false) || !number(c, &out->Threshold)) return false;
  out->Threshold = sameZero(out->Threshold);
  if (!member(c, keys::candles, false) || !count(c, &out->Candles)) return false;
  if (!member(c, keys::metrics, false) || !expectChar(c, '{')) return false;
  if (!member(c, keys::trades, true) || !count(c, &out->Trades)) return false;
  if (!member(c, keys::wins, false) || !count(c, &out->Wins)) return false;
  if (!member(c, keys::losses, false) || !count(c, &out->Losses)) return false;
  if (!member(c, keys::winRate, false) || !anyNumber(c)) return false;
  if (!member(c, keys::realizedRoiPct, false) || !number(c, &out->RealizedROI) ||
      std::fabs(out->RealizedROI) > kMaxAbsROI) {
    return false;
  }
  if (!member(c, keys::maxDrawdownPct, false) || !number(c, &out->MaxDrawdownPct) ||
      std::fabs(out->MaxDrawdownPct) > kMaxAbsROI) {
    return false;
  }
  return expect(c, "}}") && c.p == c.end;
}

bool scanTradeLine(std::string_view line, TradeLine* out) {
  Cursor c{line.data(), line.data() + line.size()};
  if (!expectChar(c, '{')) return false;
  if (!member(c, keys::runAt, true) || !skipString(c)) return false;
  if (!member(c, keys::host, false) || !skipString(c)) return false;
  if (!member(c, keys::provider, false) || !skipString(c)) return false;
  if (!member(c, keys::instId, false) || !plainString(c, &out->InstID)) return false;
  if (!member(c, keys::interval, false) || !plainString(c, &out->Interval)) return false;
  if (!member(c, keys::strategy, false) || !plainString(c, &out->Strategy)) return false;
  if (!member(c, keys::threshold, false) || !number(c, &out->Threshold)) return false;
  out->Threshold = sameZero(out->Threshold);
  if (!member(c, keys::side, false) || !plainString(c, &out->Side)) return false;
  if (!member(c, keys::entryTime, false) || !integer(c, &out->EntryTime)) return false;
  if (!member(c, keys::exitTime, false) || !integer(c, &out->ExitTime)) return false;
  if (!member(c, keys::entryIndex, false) || !anyNumber(c)) return false;
  if (!member(c, keys::exitIndex, false) || !count(c, &out->ExitIndex)) return false;
  if (!member(c, keys::holdBars, false) || !count(c, &out->HoldBars)) return false;
  if (!member(c, keys::entryPrice, false) || !number(c, &out->EntryPrice)) return false;
  if (!member(c, keys::exitPrice, false) || !number(c, &out->ExitPrice)) return false;
  if (!member(c, keys::entryRsi, false) || !number(c, &out->EntryRSI)) return false;
  if (!member(c, keys::entryHist, false) || !number(c, &out->EntryHist)) return false;
  if (!member(c, keys::entryHistSlope, false) || !anyNumber(c)) return false;
  if (!member(c, keys::confidence, false) || !anyNumber(c)) return false;
  if (!member(c, keys::mfeRoiPct, false) || !roi(c, &out->MFE)) return false;
  if (!member(c, keys::maeRoiPct, false) || !roi(c, &out->MAE)) return false;
  if (!member(c, keys::realizedRoiPct, false) || !roi(c, &out->RealizedROI)) return false;
  if (!member(c, keys::tpHits, false) || !anyNumber(c)) return false;
  if (!member(c, keys::exitReason, false) || !plainString(c, &out->ExitReason)) return false;
  if (!expectChar(c, '}') || c.p != c.end) return false;
  // Every member the general reader reads is here and valid: it would find
  // each group of fields whole.
  out->HasSectionFields = true;
  out->HasChartFields = true;
  out->HasWindowFields = true;
  return true;
}

}  // namespace corvane
