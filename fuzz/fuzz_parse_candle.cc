// Fuzz target: parseCandle on rows cut from the input. The first byte is the
// separator; the rest is split at each occurrence of it into the row's
// strings. Checked against the reference parsers, then re-printed with
// std::to_chars (shortest form) and parsed again, and with the strings past
// the sixth dropped.

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "candle_fields.h"
#include "envelope_checks.h"
#include "reference.h"

namespace {

using corvane::fuzz::sameValue;

std::string printInt(int64_t v) {
  char buf[32];
  const auto result = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, result.ptr);
}

// The shortest text that reads back as v, or the special words.
std::string printFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, v);
  FUZZ_CHECK(result.ec == std::errc(), "to_chars failed");
  return std::string(buf, result.ptr);
}

bool sameCandle(const corvane::Candle& a, const corvane::Candle& b) {
  return a.OpenTime == b.OpenTime && sameValue(a.Open, b.Open) && sameValue(a.High, b.High) &&
         sameValue(a.Low, b.Low) && sameValue(a.Close, b.Close) &&
         sameValue(a.Volume, b.Volume);
}

void checkReprinted(const corvane::Candle& c) {
  const std::vector<std::string> row = {printInt(c.OpenTime), printFloat(c.Open),
                                        printFloat(c.High),   printFloat(c.Low),
                                        printFloat(c.Close),  printFloat(c.Volume)};
  const corvane::ParsedCandle again = corvane::parseCandle(row);
  FUZZ_CHECK(again.ok, "a re-printed candle does not parse");
  FUZZ_CHECK(sameCandle(again.candle, c), "a re-printed candle reads back differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char separator = static_cast<char>(data[0]);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<std::string> row = corvane::fuzz::splitAt(rest, separator);

  const corvane::ParsedCandle got = corvane::fuzz::checkParseCandle(row);
  if (row.size() > 6) {
    const std::vector<std::string> six(row.begin(), row.begin() + 6);
    const corvane::ParsedCandle first = corvane::parseCandle(six);
    FUZZ_CHECK(first.ok == got.ok, "strings past the sixth changed the result");
    FUZZ_CHECK(sameCandle(first.candle, got.candle), "strings past the sixth changed the candle");
  }
  if (got.ok) checkReprinted(got.candle);
  return 0;
}
