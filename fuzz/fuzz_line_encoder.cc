// Fuzz target: the output records' JSON encoding. The whole input is put
// into the free-text fields (Row.InstID, Row.Error, Trade.ExitReason,
// Summary.Output) and its first eight bytes, as a double, into the numbers.
// Checked: the exact escaped form of the string against a reference escaper;
// every line reads back with nlohmann::json to the text with each invalid
// byte replaced by U+FFFD; no raw control byte, '<', '>', '&', U+2028 or
// U+2029 in a line; keys in their fixed order; a record encodes exactly when
// its numbers are finite; a finite number reads back to the same bits.

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_writer.h"
#include "records.h"
#include "reference.h"

namespace {

using corvane::fuzz::replaceInvalidUtf8;
using corvane::fuzz::sameBits;
using corvane::fuzz::wellFormedLength;
using OrderedJson = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Strings.

// The escaped form of s between quotes, written from the escaping rules.
std::string referenceQuoted(std::string_view s) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const size_t len = wellFormedLength(s, i);
    const auto c = static_cast<unsigned char>(s[i]);
    if (len == 0) {
      out += "\\ufffd";
    } else if (len == 3 && s.substr(i, 3) == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (len == 3 && s.substr(i, 3) == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else if (len > 1) {
      out.append(s.substr(i, len));
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == 0x08) {
      out += "\\b";
    } else if (c == 0x09) {
      out += "\\t";
    } else if (c == 0x0A) {
      out += "\\n";
    } else if (c == 0x0C) {
      out += "\\f";
    } else if (c == 0x0D) {
      out += "\\r";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
    // The step is never zero, so the loop ends even on an invalid byte.
    i += len == 0 ? 1 : len;
  }
  out += '"';
  return out;
}

void checkString(std::string_view s) {
  // The buffer starts non-empty so that a writer that overwrites instead of appending fails the
  // first check.
  std::string out = "[";
  corvane::appendJSONString(&out, s);
  FUZZ_CHECK(out.substr(0, 1) == "[", "appendJSONString replaced the buffer");
  FUZZ_CHECK(out.substr(1) == referenceQuoted(s), "escaped string differs from the rules");
}

// The bytes that must never stand unescaped in a line.
void checkLineBytes(std::string_view line) {
  for (const char ch : line) {
    const auto c = static_cast<unsigned char>(ch);
    FUZZ_CHECK(c >= 0x20, "raw control byte in a line");
    FUZZ_CHECK(c != '<' && c != '>' && c != '&', "raw HTML character in a line");
  }
  FUZZ_CHECK(line.find("\xE2\x80\xA8") == std::string_view::npos, "raw U+2028 in a line");
  FUZZ_CHECK(line.find("\xE2\x80\xA9") == std::string_view::npos, "raw U+2029 in a line");
  // Together with the checks above, this holds because invalid bytes were replaced by U+FFFD
  // escapes.
  FUZZ_CHECK(corvane::fuzz::isWellFormedUtf8(line), "a line is not UTF-8");
}

OrderedJson parseLine(std::string_view line) {
  // With exceptions off, a parse failure yields a discarded value instead of throwing;
  // ordered_json keeps members in written order for checkKeys.
  OrderedJson j = OrderedJson::parse(line, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!j.is_discarded(), "a line does not parse as JSON");
  FUZZ_CHECK(j.is_object(), "a line is not an object");
  return j;
}

void checkKeys(const OrderedJson& j, const std::vector<std::string_view>& keys) {
  // The count check comes first, so the loop never indexes keys past its end.
  FUZZ_CHECK(j.size() == keys.size(), "wrong number of members");
  size_t i = 0;
  for (const auto& item : j.items()) {
    FUZZ_CHECK(item.key() == keys[i], "member out of order");
    ++i;
  }
}

// at() throws when the member is missing, so an absent member also ends the run.
void checkText(const OrderedJson& j, const char* key, std::string_view want) {
  FUZZ_CHECK(j.at(key).is_string(), "text member is not a string");
  FUZZ_CHECK(j.at(key).get<std::string>() == want, "text does not read back");
}

// ---------------------------------------------------------------------------
// Numbers.

bool isJsonNumberText(std::string_view s) {
  // Accepts exactly the JSON number grammar: "-0.5e+3" passes, while "01", ".5", "1.", "+1" and
  // "1e" fail, since a leading 0 may not be followed by more digits.
  size_t i = 0;
  const auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// Significant digits of a decimal text: without sign, point, exponent,
// leading zeros and trailing zeros.
std::string significantDigits(std::string_view s) {
  // Digits after the exponent marker are ignored; for example "-0.001230e+5" collects "00012300"
  // and yields "123".
  std::string digits;
  for (const char c : s) {
    if (c == 'e' || c == 'E') break;
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  const size_t first = digits.find_first_not_of('0');
  // A text of zeros only, such as "0" or "-0.0", yields "0".
  if (first == std::string::npos) return "0";
  const size_t last = digits.find_last_not_of('0');
  return digits.substr(first, last - first + 1);
}

// Checks appendJSONNumber on v by itself and returns its text.
std::string checkNumber(double v) {
  // The "x" prefix shows whether the writer appends, and that a failed write leaves the buffer
  // untouched.
  std::string out = "x";
  const bool ok = corvane::appendJSONNumber(&out, v);
  FUZZ_CHECK(ok == std::isfinite(v), "a number encodes unless it is finite");
  if (!ok) {
    FUZZ_CHECK(out == "x", "a number that fails appended something");
    return std::string();
  }
  const std::string text = out.substr(1);
  FUZZ_CHECK(isJsonNumberText(text), "a number is not JSON");

  double back = 0;
  // The whole text must be consumed; trailing characters count as a failure.
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
  FUZZ_CHECK(ec == std::errc() && ptr == text.data() + text.size(), "a number does not read");
  FUZZ_CHECK(sameBits(back, v), "a number reads back to other bits");

  // to_chars without a precision writes the shortest form that reads back to the same double, so
  // it serves as the digit count to match.
  char shortest[64];
  const auto sci = std::to_chars(shortest, shortest + sizeof shortest, v,
                                 std::chars_format::scientific);
  // Only the significant digits are compared, so the writer may choose plain or exponent notation,
  // e.g. "0.5" against "5e-01".
  FUZZ_CHECK(significantDigits(text) ==
                 significantDigits(std::string_view(shortest, sci.ptr - shortest)),
             "a number is not written with the fewest digits");

  const double magnitude = std::fabs(v);
  // Exponent form is expected for nonzero magnitudes below 1e-6 or at least 1e21; 0.000001 stays
  // plain, 1e-7 does not, and zero is always plain.
  const bool exponentForm = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  const size_t e = text.find('e');
  FUZZ_CHECK((e != std::string::npos) == exponentForm, "wrong notation");
  FUZZ_CHECK(text.find('E') == std::string::npos, "capital exponent");
  if (exponentForm) {
    const std::string_view exponent = std::string_view(text).substr(e + 1);
    FUZZ_CHECK(exponent[0] == '+' || exponent[0] == '-', "exponent without a sign");
    const std::string_view expDigits = exponent.substr(1);
    // A positive exponent needs at least two digits ("1e+21"); a short negative one must not start
    // with 0, so "1e-7" and "1e-10" pass and "1e-07" fails.
    if (exponent[0] == '+' || expDigits.size() > 2) {
      FUZZ_CHECK(expDigits.size() >= 2, "positive exponent of one digit");
    } else {
      FUZZ_CHECK(expDigits.size() == 1 || expDigits[0] != '0', "negative exponent with a 0");
    }
  } else {
    // In plain form a fractional part may not end in 0, so "1.50" fails while "100" passes.
    FUZZ_CHECK(text.find('.') == std::string::npos || text.back() != '0', "trailing zero");
  }
  return text;
}

void checkNumberMember(const OrderedJson& j, std::string_view line, const char* key, double v,
                       const std::string& text) {
  FUZZ_CHECK(j.at(key).is_number(), "number member is not a number");
  FUZZ_CHECK(j.at(key).get<double>() == v, "number member reads back differently");
  // The member must appear as "key":text with no space, the same text appendJSONNumber gave for v
  // alone.
  const std::string member = "\"" + std::string(key) + "\":" + text;
  FUZZ_CHECK(line.find(member) != std::string_view::npos, "number written unlike by itself");
}

// ---------------------------------------------------------------------------
// Records.

void checkRow(std::string_view s, double v, const std::string& numberText) {
  corvane::Row r;
  // The other fields hold fixed values; only InstID, Error and the two numbers come from the
  // input.
  r.RunAt = "2024-03-01T10:00:00+08:00";
  r.Host = "worker-1";
  r.Provider = "okx_public";
  r.InstID = std::string(s);
  r.Interval = "1h";
  r.Strategy = "strategy1_baseline";
  r.Threshold = v;
  r.Candles = 300;
  r.Metrics.Trades = 3;
  r.Metrics.WinRate = v;
  r.Error = std::string(s);
  std::string line;
  const bool ok = corvane::encodeRow(r, &line);
  FUZZ_CHECK(ok == std::isfinite(v), "a row encodes unless a number is not finite");
  if (!ok) return;
  checkLineBytes(line);
  const OrderedJson j = parseLine(line);
  std::vector<std::string_view> keys = {"run_at",   "host",      "provider", "inst_id",
                                        "interval", "strategy",  "threshold", "candles",
                                        "metrics"};
  // The expected keys include "error" only for a non-empty input string.
  if (!s.empty()) keys.push_back("error");
  checkKeys(j, keys);
  checkKeys(j.at("metrics"),
            {"trades", "wins", "losses", "win_rate", "realized_roi_pct", "max_drawdown_pct"});
  const std::string want = replaceInvalidUtf8(s);
  checkText(j, "inst_id", want);
  if (!s.empty()) checkText(j, "error", want);
  checkNumberMember(j, line, "threshold", v, numberText);
  checkNumberMember(j.at("metrics"), line, "win_rate", v, numberText);
}

void checkTrade(std::string_view s, double v, const std::string& numberText) {
  corvane::Trade t;
  t.RunAt = "2024-03-01T02:00:00Z";
  t.Provider = "okx_public";
  t.InstID = std::string(s);
  t.Side = "long";
  // -1 and INT64_MAX exercise the integer fields at a negative value and at the top of the range,
  // which a double cannot hold exactly.
  t.EntryTime = -1;
  t.ExitTime = INT64_MAX;
  t.EntryPrice = v;
  t.MAE = v;
  t.ExitReason = std::string(s);
  std::string line;
  const bool ok = corvane::encodeTrade(t, &line);
  FUZZ_CHECK(ok == std::isfinite(v), "a trade encodes unless a number is not finite");
  if (!ok) return;
  checkLineBytes(line);
  const OrderedJson j = parseLine(line);
  checkKeys(j, {"run_at",      "host",        "provider",    "inst_id",     "interval",
                "strategy",    "threshold",   "side",        "entry_time",  "exit_time",
                "entry_index", "exit_index",  "hold_bars",   "entry_price", "exit_price",
                "entry_rsi",   "entry_hist",  "entry_hist_slope", "confidence",
                "mfe_roi_pct", "mae_roi_pct", "realized_roi_pct", "tp_hits", "exit_reason"});
  const std::string want = replaceInvalidUtf8(s);
  checkText(j, "inst_id", want);
  checkText(j, "exit_reason", want);
  // get<int64_t> reads the exact integer, so a writer that passed it through a double would fail
  // here.
  FUZZ_CHECK(j.at("exit_time").get<int64_t>() == INT64_MAX, "integer reads back differently");
  checkNumberMember(j, line, "entry_price", v, numberText);
  checkNumberMember(j, line, "mae_roi_pct", v, numberText);
}

void checkSummary(std::string_view s, double v) {
  corvane::Summary sum;
  sum.RunAt = "2024-03-01T02:00:00Z";
  sum.Shards = 1;
  sum.RealizedROI = v;
  sum.Output = std::string(s);
  // An empty text is how encodeSummary reports failure.
  const std::string text = corvane::encodeSummary(sum);
  FUZZ_CHECK(text.empty() != std::isfinite(v), "a summary encodes unless its number is not finite");
  if (text.empty()) return;
  // The first 14 bytes fix the layout: the opening brace, a line break, a two-space indent and the
  // first key followed by a colon and a space.
  FUZZ_CHECK(text.substr(0, 14) == "{\n  \"run_at\": ", "summary does not start as laid out");
  FUZZ_CHECK(text.size() >= 2 && text.substr(text.size() - 2) == "\n}", "summary end");
  std::string_view rest = text;
  // Line breaks are allowed only between lines; each piece between them must pass the same byte
  // checks as a one-line record.
  while (!rest.empty()) {  // every line but the line breaks is plain
    const size_t nl = rest.find('\n');
    checkLineBytes(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  // The multi-line layout still parses, since line breaks and spaces are JSON whitespace.
  const OrderedJson j = parseLine(text);
  checkKeys(j, {"run_at", "host", "shard", "shards", "symbols", "combos", "failed", "trades",
                "wins", "losses", "realized_roi_pct", "output"});
  checkText(j, "output", replaceInvalidUtf8(s));
  // The number is compared by value only, since this layout puts a space after the colon, which
  // checkNumberMember's search would not match.
  FUZZ_CHECK(j.at("realized_roi_pct").get<double>() == v, "summary number reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  double v = 0;
  // At most the first eight bytes are copied; with fewer, the remaining bytes of v stay zero.
  if (size > 0) std::memcpy(&v, data, size < sizeof v ? size : sizeof v);

  checkString(s);
  // The text is empty when v is not finite, but then checkRow and checkTrade return before they
  // use it.
  const std::string numberText = checkNumber(v);
  checkRow(s, v, numberText);
  checkTrade(s, v, numberText);
  checkSummary(s, v);
  return 0;
}
