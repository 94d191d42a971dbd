// The command-line option parser. Options take one or two leading dashes and
// a value either after '=' or as the next argument; parsing stops at the
// first argument that is not an option. Errors and -h/-help produce the
// message and exit status that the caller prints and ends with. The rate
// option from the environment shares the quoting of invalid values.
//
// Two forms here are reproduced on purpose, byte for byte, and are the
// program's compatibility contract with the scripts that call it: the integer
// syntax (0x, 0o, 0b and a bare leading 0 as prefixes, underscores between
// digits, and which of these are refused) and the quoting of an invalid value
// in the error message (the %q form: \a \b \f \n \r \t \v, \xXX for other
// controls and invalid bytes, \uXXXX and \UXXXXXXXX for unprintable runes).
// Do not "simplify" either: a value accepted today must stay accepted, and the
// message text must stay the same.

#include "flags.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "hex.h"
#include "utf8.h"

namespace corvane {

namespace {

// One declared option: its name, its help text and the field it sets. Exactly
// one of intField and stringField is set.
struct OptionDef {
  std::string_view name;
  std::string_view help;
  int64_t Options::*intField = nullptr;
  std::string Options::*stringField = nullptr;
};

// Sorted by name, the order of the help listing.
const OptionDef kOptionDefs[] = {
    {"max-symbols", "max symbols per worker, 0 all shard", &Options::maxSymbols, nullptr},
    {"out", "output jsonl", nullptr, &Options::out},
    {"shard", "shard index", &Options::shard, nullptr},
    {"shards", "total shards", &Options::shards, nullptr},
    {"trades-out", "optional trade-level jsonl output", nullptr, &Options::tradesOut},
};

const OptionDef* findOption(std::string_view name) {
  for (const OptionDef& def : kOptionDefs) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

// Runes at or above U+0080 that are quoted as escapes rather than printed:
// controls, format characters, separators other than the ASCII space,
// private use and noncharacters.
bool isUnprintableRune(uint32_t r) {
  if (r >= 0x80 && r <= 0x9F) return true;
  if (r == 0xA0 || r == 0xAD || r == 0x1680) return true;
  if (r >= 0x2000 && r <= 0x200F) return true;
  if (r >= 0x2028 && r <= 0x202F) return true;
  if (r == 0x205F || (r >= 0x2060 && r <= 0x2064)) return true;
  if (r == 0x3000 || r == 0xFEFF) return true;
  if (r >= 0xE000 && r <= 0xF8FF) return true;
  if (r >= 0xFDD0 && r <= 0xFDEF) return true;
  if (r >= 0xFFF9 && r <= 0xFFFB) return true;
  if ((r & 0xFFFE) == 0xFFFE) return true;
  return false;
}

void appendHex(std::string* out, uint32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out->push_back(kLowerHexDigits[(v >> shift) & 0xF]);
  }
}

}  // namespace

std::string quoteOptionValue(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t rune = 0;
      const size_t len = decodeUtf8(s, i, &rune);
      if (len == 0) {
        out.append("\\x");
        appendHex(&out, c, 2);
        ++i;
      } else if (isUnprintableRune(rune)) {
        out.append(rune > 0xFFFF ? "\\U" : "\\u");
        appendHex(&out, rune, rune > 0xFFFF ? 8 : 4);
        i += len;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      case '\\': out.append("\\\\"); break;
      case '"': out.append("\\\""); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out.append("\\x");
          appendHex(&out, c, 2);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {

std::string quote(std::string_view s) { return quoteOptionValue(s); }

bool isDigitOrHexLetter(char c, bool hex) {
  const char lower = static_cast<char>(c | 0x20);
  return (c >= '0' && c <= '9') || (hex && lower >= 'a' && lower <= 'f');
}

// Underscores may only stand between digits, or between a base prefix and a
// digit. s carries no sign.
bool underscoresWellPlaced(std::string_view s) {
  size_t i = 0;
  char last = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      last = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    if (isDigitOrHexLetter(s[i], hex)) {
      last = '0';
    } else if (s[i] == '_') {
      if (last != '0') return false;
      last = '_';
    } else {
      if (last == '_') return false;
      last = '!';
    }
  }
  return last != '_';
}

enum class IntParse { kOk, kSyntax, kRange };

// Parses the magnitude of an integer with its base prefix into a 64-bit
// unsigned accumulator. Overflow of the accumulator is reported as soon as it
// happens, before any later character is looked at.
IntParse parseMagnitude(std::string_view s, uint64_t* value) {
  if (s.empty()) return IntParse::kSyntax;
  const std::string_view whole = s;
  uint64_t base = 10;
  if (s[0] == '0') {
    const char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t cutoff = UINT64_MAX / base + 1;  // smallest n with n * base overflowing
  bool underscores = false;
  uint64_t n = 0;
  for (const char ch : s) {
    if (ch == '_') {
      underscores = true;
      continue;
    }
    uint64_t digit;
    const char lower = static_cast<char>(ch | 0x20);
    if (ch >= '0' && ch <= '9') {
      digit = static_cast<uint64_t>(ch - '0');
    } else if (lower >= 'a' && lower <= 'z') {
      digit = static_cast<uint64_t>(lower - 'a') + 10;
    } else {
      return IntParse::kSyntax;
    }
    if (digit >= base) return IntParse::kSyntax;
    if (n >= cutoff) return IntParse::kRange;
    n *= base;
    const uint64_t next = n + digit;
    if (next < n) return IntParse::kRange;
    n = next;
  }
  if (underscores && !underscoresWellPlaced(whole)) return IntParse::kSyntax;
  *value = n;
  return IntParse::kOk;
}

// Parses a signed 64-bit integer: an optional sign, then decimal, 0x hex,
// 0o or a bare leading 0 octal, or 0b binary, with underscores allowed
// between digits.
IntParse parseInt64(std::string_view s, int64_t* value) {
  if (s.empty()) return IntParse::kSyntax;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  const IntParse status = parseMagnitude(s, &magnitude);
  if (status != IntParse::kOk) return status;
  const uint64_t limit = uint64_t{1} << 63;
  if (negative ? magnitude > limit : magnitude >= limit) return IntParse::kRange;
  *value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return IntParse::kOk;
}

// Stores value into the option's field; returns the error text, empty on success.
std::string setOption(Options& opts, const OptionDef& def, std::string_view value) {
  if (def.stringField != nullptr) {
    opts.*def.stringField = std::string(value);
    return std::string();
  }
  int64_t parsed = 0;
  switch (parseInt64(value, &parsed)) {
    case IntParse::kOk:
      opts.*def.intField = parsed;
      return std::string();
    case IntParse::kSyntax:
      return "parse error";
    case IntParse::kRange:
      return "value out of range";
  }
  return "parse error";
}

ParsedOptions failure(std::string_view program, const std::string& errorLine) {
  ParsedOptions p;
  p.exitStatus = 2;
  p.message = errorLine + "\n" + usageText(program);
  return p;
}

}  // namespace

std::string usageText(std::string_view program) {
  const Options defaults;
  std::string text = "Usage of ";
  text.append(program);
  text.append(":\n");
  for (const OptionDef& def : kOptionDefs) {
    text.append("  -");
    text.append(def.name);
    text.append(def.intField != nullptr ? " int" : " string");
    text.append("\n    \t");
    text.append(def.help);
    if (def.intField != nullptr && defaults.*def.intField != 0) {
      text.append(" (default " + std::to_string(defaults.*def.intField) + ")");
    } else if (def.stringField != nullptr && !(defaults.*def.stringField).empty()) {
      text.append(" (default " + quote(defaults.*def.stringField) + ")");
    }
    text.push_back('\n');
  }
  return text;
}

ParsedOptions parseOptions(std::string_view program, const std::vector<std::string>& args) {
  ParsedOptions p;
  size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++next;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure(program, "bad flag syntax: " + arg);
    }
    ++next;

    bool hasValue = false;
    std::string_view value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    const OptionDef* def = findOption(name);
    if (def == nullptr) {
      if (name == "h" || name == "help") {
        ParsedOptions help;
        help.exitStatus = 0;
        help.message = usageText(program);
        return help;
      }
      return failure(program, "flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      if (next == args.size()) {
        return failure(program, "flag needs an argument: -" + std::string(name));
      }
      value = args[next++];
    }
    const std::string err = setOption(p.opts, *def, value);
    if (!err.empty()) {
      return failure(program, "invalid value " + quote(value) + " for flag -" +
                                  std::string(name) + ": " + err);
    }
    if (!optionGiven(p, def->name)) p.given.emplace_back(def->name);
  }
  std::sort(p.given.begin(), p.given.end());
  p.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return p;
}

bool optionGiven(const ParsedOptions& parsed, std::string_view name) {
  return std::find(parsed.given.begin(), parsed.given.end(), name) != parsed.given.end();
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

size_t skipDigits(std::string_view s, size_t i) {
  while (i < s.size() && isDigit(s[i])) ++i;
  return i;
}

// digits [. digits] [e|E [+|-] digits], or . digits instead of the leading
// digits; the whole text.
bool isPlainDecimal(std::string_view s) {
  size_t i = skipDigits(s, 0);
  bool mantissaDigits = i > 0;
  if (i < s.size() && s[i] == '.') {
    const size_t fraction = skipDigits(s, i + 1);
    mantissaDigits = mantissaDigits || fraction > i + 1;
    i = fraction;
  }
  if (!mantissaDigits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t exponent = skipDigits(s, i);
    if (exponent == i) return false;
    i = exponent;
  }
  return i == s.size();
}

constexpr double kMaxRate = 1000;

}  // namespace

RateOption parseRateOption(const char* value) {
  RateOption r;
  if (value == nullptr || *value == '\0') return r;
  const std::string_view text(value);
  double rate = 0;
  bool ok = isPlainDecimal(text);
  if (ok) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), rate);
    ok = ec == std::errc() && end == text.data() + text.size() && std::isfinite(rate) &&
         rate > 0 && rate <= kMaxRate;
  }
  if (!ok) {
    r.err = "invalid CORVANE_RATE " + quote(text) +
            ": want requests per second, more than 0 and at most 1000";
    return r;
  }
  r.perSecond = rate;
  return r;
}

CandlesOption parseCandlesOption(const char* value) {
  CandlesOption c;
  if (value == nullptr || *value == '\0') return c;
  const std::string_view text(value);
  constexpr int64_t kFewest = 80;
  constexpr int64_t kMost = 100000;
  int64_t n = 0;
  bool ok = text.size() <= 6 && text[0] != '0';
  for (char ch : text) {
    ok = ok && ch >= '0' && ch <= '9';
    if (ok) n = n * 10 + (ch - '0');
  }
  if (!ok || n < kFewest || n > kMost) {
    c.err = "invalid CORVANE_CANDLES " + quote(text) +
            ": want the candles per series, a whole number from 80 to 100000";
    return c;
  }
  c.perSeries = n;
  return c;
}

}  // namespace corvane
