// A fast reader of result and trade lines in the sweep's own shape. See
// fast_scan.h.

#include "fast_scan.h"

#include <charconv>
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
  if (std::string_view(c.p, text.size()) != text) return false;
  c.p += text.size();
  return true;
}

// `"name":` for a member name.
bool member(Cursor& c, std::string_view name, bool first) {
  if (!first && !expect(c, ",")) return false;
  return expect(c, "\"") && expect(c, name) && expect(c, "\":");
}

// A string of plain printable ASCII (no escape, no control character, no
// byte above 0x7F: those the general reader checks), after its opening quote.
bool plainString(Cursor& c, std::string* out) {
  if (!expect(c, "\"")) return false;
  const char* start = c.p;
  while (c.p < c.end) {
    const unsigned char ch = static_cast<unsigned char>(*c.p);
    if (ch == '"') {
      out->assign(start, static_cast<size_t>(c.p - start));
      c.p++;
      return true;
    }
    if (ch == '\\' || ch < 0x20 || ch >= 0x7F) return false;
    c.p++;
  }
  return false;
}

bool digits(Cursor& c) {
  const char* start = c.p;
  while (c.p < c.end && *c.p >= '0' && *c.p <= '9') c.p++;
  return c.p > start;
}

// The extent of a number in JSON's grammar; whether it had a fraction or an
// exponent (the general reader keeps those as floating point).
bool jsonNumber(Cursor& c, std::string_view* text, bool* isFloat) {
  const char* start = c.p;
  if (c.p < c.end && *c.p == '-') c.p++;
  if (c.p < c.end && *c.p == '0') {
    c.p++;
  } else if (!(c.p < c.end && *c.p >= '1' && *c.p <= '9') || !digits(c)) {
    return false;
  }
  *isFloat = false;
  if (c.p < c.end && *c.p == '.') {
    c.p++;
    if (!digits(c)) return false;
    *isFloat = true;
  }
  if (c.p < c.end && (*c.p == 'e' || *c.p == 'E')) {
    c.p++;
    if (c.p < c.end && (*c.p == '+' || *c.p == '-')) c.p++;
    if (!digits(c)) return false;
    *isFloat = true;
  }
  *text = std::string_view(start, static_cast<size_t>(c.p - start));
  return true;
}

// A finite number, as a double. A number without fraction or exponent is a
// whole number to the general reader, so "-0" is 0 there and here.
bool number(Cursor& c, double* out) {
  std::string_view text;
  bool isFloat = false;
  if (!jsonNumber(c, &text, &isFloat)) return false;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  if (!isFloat && *out == 0) *out = 0;
  return ec == std::errc() && ptr == text.data() + text.size() && std::isfinite(*out);
}

// A whole number from 0 to the int64 maximum, written without fraction or
// exponent (others go to the general reader, which refuses or reads them).
bool count(Cursor& c, int64_t* out) {
  std::string_view text;
  bool isFloat = false;
  if (!jsonNumber(c, &text, &isFloat) || isFloat || text[0] == '-' || text.size() > 18) {
    return false;
  }
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

bool anyNumber(Cursor& c) {
  double ignored;
  return number(c, &ignored);
}

// A whole number within int64, written without fraction or exponent.
bool integer(Cursor& c, int64_t* out) {
  std::string_view text;
  bool isFloat = false;
  if (!jsonNumber(c, &text, &isFloat) || isFloat) return false;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// A string the record does not keep.
bool skipString(Cursor& c) {
  if (!expect(c, "\"")) return false;
  while (c.p < c.end) {
    const unsigned char ch = static_cast<unsigned char>(*c.p);
    if (ch == '"') {
      c.p++;
      return true;
    }
    if (ch == '\\' || ch < 0x20 || ch >= 0x7F) return false;
    c.p++;
  }
  return false;
}

// A finite number within the largest ROI.
bool roi(Cursor& c, double* out) { return number(c, out) && std::fabs(*out) <= kMaxAbsROI; }

}  // namespace

bool scanResultLine(std::string_view line, ResultLine* out) {
  Cursor c{line.data(), line.data() + line.size()};
  // Every member of `out` is set (its texts keep their room for the next line).
  out->IsError = false;
  out->Error.clear();
  if (!expect(c, "{")) return false;
  if (!member(c, keys::runAt, true) || !plainString(c, &out->RunAt)) return false;
  if (!member(c, keys::host, false) || !plainString(c, &out->Host)) return false;
  if (!member(c, keys::provider, false) || !plainString(c, &out->Provider)) return false;
  if (!member(c, keys::instId, false) || !plainString(c, &out->InstID)) return false;
  if (!member(c, keys::interval, false) || !plainString(c, &out->Interval)) return false;
  if (!member(c, keys::strategy, false) || !plainString(c, &out->Strategy)) return false;
  if (!member(c, keys::threshold, false) || !number(c, &out->Threshold)) return false;
  out->Threshold = sameZero(out->Threshold);
  if (!member(c, keys::candles, false) || !count(c, &out->Candles)) return false;
  if (!member(c, keys::metrics, false) || !expect(c, "{")) return false;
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
  if (!expect(c, "{")) return false;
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
  if (!expect(c, "}") || c.p != c.end) return false;
  // Every member the general reader reads is here and valid: it would find
  // each group of fields whole.
  out->HasSectionFields = true;
  out->HasChartFields = true;
  out->HasWindowFields = true;
  return true;
}

}  // namespace corvane
