// Fuzz target: parseOptions on argument lists cut from the input at NUL
// bytes; the first word is the program path. Checks the exit status, the
// message, the arguments left over, and that the options parsed can be
// written back as arguments, in every integer notation, and read again.
// Every word is also given as the value of -shard and the outcome compared
// with the integer notation rules.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "flags.h"
#include "reference.h"

namespace {

using corvane::Options;
using corvane::ParsedOptions;

// Compares the five fields that writeOptions writes out, so a round trip is judged on exactly
// those.
bool sameOptions(const Options& a, const Options& b) {
  return a.shard == b.shard && a.shards == b.shards && a.out == b.out &&
         a.tradesOut == b.tradesOut && a.maxSymbols == b.maxSymbols;
}

// substr clamps to the string's length, so a string shorter than the prefix compares unequal
// instead of throwing.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The size test comes first because s.size() - suffix.size() would wrap around for a short s, and
// substr would then throw.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The ways an integer may be written on the command line.
enum class Notation { kDecimal, kDecimalUnderscores, kHex, kOctalPrefix, kBinary, kLeadingZero };

// checkRewritten walks this list, so each notation is tried in both argument forms: twelve
// re-parses for each accepted input.
constexpr Notation kNotations[] = {Notation::kDecimal,     Notation::kDecimalUnderscores,
                                   Notation::kHex,         Notation::kOctalPrefix,
                                   Notation::kBinary,      Notation::kLeadingZero};

// Builds the digits most significant first by inserting each remainder at the front. The do-while
// gives "0" for zero, and digitsOf(255, 16) yields "ff". The table only has digits for bases up to
// 16.
std::string digitsOf(uint64_t magnitude, uint64_t base) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[magnitude % base]);
    magnitude /= base;
  } while (magnitude != 0);
  return digits;
}

// Puts an underscore between every pair of digits and none at either end, the one placement the
// notation rules allow. So "123" becomes "1_2_3", and a single digit stays bare.
std::string withUnderscores(std::string_view digits) {
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0) out.push_back('_');
    out.push_back(digits[i]);
  }
  return out;
}

std::string writeInt(int64_t v, Notation notation) {
  // Negating in unsigned arithmetic keeps INT64_MIN defined. Its magnitude comes out as 2^63,
  // which the leading "-" turns back into the same value on reading.
  const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  const std::string sign = v < 0 ? "-" : "";
  // For 8 the six forms are "8", "8", "0x8", "0o10", "0b1_0_0_0" and "010"; -10 in hex is "-0xa".
  // Zero in the leading-zero form is "00", which reads as octal 0.
  switch (notation) {
    case Notation::kDecimal: return sign + digitsOf(magnitude, 10);
    case Notation::kDecimalUnderscores: return sign + withUnderscores(digitsOf(magnitude, 10));
    case Notation::kHex: return sign + "0x" + withUnderscores(digitsOf(magnitude, 16));
    case Notation::kOctalPrefix: return sign + "0o" + digitsOf(magnitude, 8);
    case Notation::kBinary: return sign + "0b" + withUnderscores(digitsOf(magnitude, 2));
    case Notation::kLeadingZero: return sign + "0" + digitsOf(magnitude, 8);
  }
  // Reached only for a notation value outside the six enumerators.
  return sign;
}

// Writes opts back as arguments: "-name=value" or, when separate is set,
// "--name" followed by the value.
std::vector<std::string> writeOptions(const Options& opts, Notation notation, bool separate) {
  // out and trades-out go out verbatim, so a re-parse must take any string as their value,
  // including an empty one or one starting with '-'.
  const std::pair<std::string, std::string> pairs[] = {
      {"shard", writeInt(opts.shard, notation)},
      {"shards", writeInt(opts.shards, notation)},
      {"out", opts.out},
      {"trades-out", opts.tradesOut},
      {"max-symbols", writeInt(opts.maxSymbols, notation)},
  };
  std::vector<std::string> args;
  for (const auto& [name, value] : pairs) {
    // In the separate form a negative number becomes its own word such as "-5", and the parser
    // must read it as the value of the name before it, not as an option.
    if (separate) {
      args.push_back("--" + name);
      args.push_back(value);
    } else {
      args.push_back("-" + name + "=" + value);
    }
  }
  return args;
}

void checkRewritten(std::string_view program, const Options& opts) {
  for (const Notation notation : kNotations) {
    for (const bool separate : {false, true}) {
      // Every notation in both forms must give exit status -1, the same five fields, no left-over
      // arguments and no message.
      const ParsedOptions again = corvane::parseOptions(program, writeOptions(opts, notation, separate));
      FUZZ_CHECK(again.exitStatus == -1, "re-written options do not parse");
      FUZZ_CHECK(sameOptions(again.opts, opts), "re-written options read back differently");
      FUZZ_CHECK(again.rest.empty(), "re-written options leave arguments");
      FUZZ_CHECK(again.message.empty(), "re-written options print a message");
    }
  }
}

// What an integer option's value must give, worked out from the notation
// rules: a sign, then decimal digits, or 0x, 0o, 0b or a bare leading 0
// followed by digits of that base, with underscores only between digits.
struct ExpectedInt {
  // kAnyError accepts either reason after the "invalid value" prefix. kUnsure makes
  // checkIntegerValue skip the word, since the rules decide nothing for it.
  enum Kind { kValue, kParseError, kOutOfRange, kAnyError, kUnsure } kind;
  int64_t value = 0;
};

// Any character that is not a letter or digit maps to 99, which is at or above every base used
// here, so it counts as a bad digit.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

ExpectedInt expectedInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone sign, or an empty word, is a parse error.
  if (s.empty()) return {ExpectedInt::kParseError};
  int base = 10;
  // Only lowercase prefixes choose a base. "0x1f" reads as hex 31, and a bare leading zero as in
  // "017" means octal 15, while a single "0" stays decimal zero.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'X' || s[1] == 'O' || s[1] == 'B')) {
    return {ExpectedInt::kUnsure};  // capital prefixes: no rule either way
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  // A prefix with nothing after it, such as "0x" or "-0b", is a parse error.
  if (s.empty()) return {ExpectedInt::kParseError};
  std::string digits;
  // Characters are judged left to right and the first problem decides. "08" ends as kAnyError at
  // '8' (base 8), while "1_" or "_1" end as kUnsure.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '_') {
      if (digitValue(s[i]) >= base) return {ExpectedInt::kAnyError};
      digits.push_back(s[i]);
      continue;
    }
    // An underscore counts as between digits only if both neighbours are valid digits of the base.
    // In "1__2" the first underscore is followed by another underscore, so the word is kUnsure.
    const bool between = i > 0 && i + 1 < s.size() && digitValue(s[i - 1]) < base &&
                         digitValue(s[i + 1]) < base;
    if (!between) return {ExpectedInt::kUnsure};  // misplaced: either error may come first
  }
  // Checking after every digit keeps magnitude at most 2^63 before the next multiply, so even base
  // 16 stays far inside 128 bits.
  unsigned __int128 magnitude = 0;
  const unsigned __int128 limit = static_cast<unsigned __int128>(1) << 63;
  for (const char c : digits) {
    magnitude = magnitude * base + static_cast<unsigned>(digitValue(c));
    if (magnitude > limit) return {ExpectedInt::kOutOfRange};
  }
  // 2^63 fits only as a negative value: "9223372036854775808" is out of range, while
  // "-9223372036854775808" reads as INT64_MIN.
  if (!negative && magnitude == limit) return {ExpectedInt::kOutOfRange};
  const auto m = static_cast<uint64_t>(magnitude);
  return {ExpectedInt::kValue, negative ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m)};
}

// Gives word as the value of -shard and compares the outcome with expectedInt.
void checkIntegerValue(std::string_view program, const std::string& word) {
  const ExpectedInt want = expectedInt(word);
  if (want.kind == ExpectedInt::kUnsure) return;
  const ParsedOptions p = corvane::parseOptions(program, {"-shard", word});
  if (want.kind == ExpectedInt::kValue) {
    FUZZ_CHECK(p.exitStatus == -1, "a valid integer is refused");
    FUZZ_CHECK(p.opts.shard == want.value, "an integer reads as another value");
    return;
  }
  FUZZ_CHECK(p.exitStatus == 2, "an invalid integer is accepted");
  const std::string listing = corvane::usageText(program);
  // The first line is the message minus the trailing newline and usage listing that every error
  // carries. For "0x" that line must end in ": parse error".
  const std::string_view firstLine =
      std::string_view(p.message).substr(0, p.message.size() - listing.size() - 1);
  FUZZ_CHECK(startsWith(firstLine, "invalid value \""), "an invalid integer gives another error");
  if (want.kind == ExpectedInt::kParseError) {
    FUZZ_CHECK(endsWith(firstLine, ": parse error"), "a malformed integer is not a parse error");
  }
  if (want.kind == ExpectedInt::kOutOfRange) {
    FUZZ_CHECK(endsWith(firstLine, ": value out of range"), "a huge integer is not out of range");
  }
}

// A lone "-" has size 1 and does not count as an option.
bool looksLikeOption(std::string_view arg) { return arg.size() >= 2 && arg[0] == '-'; }

void checkRest(const std::vector<std::string>& args, const ParsedOptions& p) {
  FUZZ_CHECK(p.rest.size() <= args.size(), "more arguments left than given");
  // The left-over arguments must be exactly the tail of args that follows the words parsing used.
  const size_t used = args.size() - p.rest.size();
  for (size_t i = 0; i < p.rest.size(); ++i) {
    FUZZ_CHECK(p.rest[i] == args[used + i], "left-over arguments are not the tail");
  }
  // If the first left-over word looks like an option, parsing may only have stopped because the
  // word before it was the "--" terminator.
  if (!p.rest.empty() && looksLikeOption(p.rest[0])) {
    FUZZ_CHECK(used > 0 && args[used - 1] == "--", "parsing stopped before an option");
  }
  // A first argument that is not an option must end parsing at once. Then everything is left over,
  // and all five fields keep their Options{} defaults.
  if (!args.empty() && !looksLikeOption(args[0])) {
    FUZZ_CHECK(p.rest.size() == args.size(), "a first argument that is no option was used");
    FUZZ_CHECK(sameOptions(p.opts, Options{}), "options set without any option");
  }
}

void checkFailure(std::string_view program, const ParsedOptions& p) {
  const std::string listing = corvane::usageText(program);
  FUZZ_CHECK(startsWith(listing, "Usage of " + std::string(program) + ":\n"), "listing header");
  // An error message is one reason line, a newline, then the full listing.
  FUZZ_CHECK(endsWith(p.message, "\n" + listing), "error message does not end with the listing");
  const std::string_view message = p.message;
  FUZZ_CHECK(startsWith(message, "flag provided but not defined: -") ||
                 startsWith(message, "bad flag syntax: ") ||
                 startsWith(message, "flag needs an argument: -") ||
                 startsWith(message, "invalid value \""),
             "unknown error message");
  if (startsWith(message, "invalid value \"")) {
    // After the quoted value, the reason must be a parse error or a range error.
    const std::string_view firstLine = message.substr(0, message.size() - listing.size() - 1);
    FUZZ_CHECK(endsWith(firstLine, ": parse error") || endsWith(firstLine, ": value out of range"),
               "invalid value message without its reason");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // splitAt yields n + 1 words for n NUL bytes, so even empty input gives one word: an empty
  // program path and no arguments.
  std::vector<std::string> words =
      corvane::fuzz::splitAt(std::string_view(reinterpret_cast<const char*>(data), size), '\0');
  const std::string program = words[0];
  const std::vector<std::string> args(words.begin() + 1, words.end());

  for (const std::string& word : args) checkIntegerValue(program, word);

  const ParsedOptions p = corvane::parseOptions(program, args);
  // -1 lets the run go on with the options, 0 must carry exactly the listing, and 2 is a usage
  // error. Any other status fails.
  switch (p.exitStatus) {
    case -1:
      FUZZ_CHECK(p.message.empty(), "a run that goes on prints a message");
      checkRest(args, p);
      checkRewritten(program, p.opts);
      break;
    case 0:
      FUZZ_CHECK(p.message == corvane::usageText(program), "help prints something else");
      break;
    case 2:
      checkFailure(program, p);
      break;
    default:
      FUZZ_CHECK(false, "exit status outside -1, 0, 2");
  }
  return 0;
}
