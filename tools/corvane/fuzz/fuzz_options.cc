// Fuzz target: parseOptions on argument lists cut from the input at NUL
// bytes; the first word is the program path. Checks the exit status, the
// message, the arguments left over, and that the options parsed can be
// written back as arguments, in every integer notation, and read again.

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

// Cuts each fuzz input into words, takes the first as the program name, runs parseOptions on the
// rest and checks the result according to its exit status. Status -1 (go on) sends the result to
// checkRest, which checks that the unused arguments are exactly the tail of the input, and to
// checkRewritten, which turns the parsed Options back into arguments in twelve spellings and
// parses each again. Status 0 must carry the usage listing verbatim, and status 2 goes to
// checkFailure. The helpers keep no state between inputs, and sameOptions compares only the five
// fields that writeOptions writes.
bool sameOptions(const Options& a, const Options& b) {
  return a.shard == b.shard && a.shards == b.shards && a.out == b.out &&
         a.tradesOut == b.tradesOut && a.maxSymbols == b.maxSymbols;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  // substr clamps its count to the string's length, so a string shorter than prefix gives a
  // shorter view that compares unequal, and no size check is needed.
  return s.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The ways an integer may be written on the command line.
enum class Notation { kDecimal, kDecimalUnderscores, kHex, kOctalPrefix, kBinary, kLeadingZero };

constexpr Notation kNotations[] = {Notation::kDecimal,     Notation::kDecimalUnderscores,
                                   Notation::kHex,         Notation::kOctalPrefix,
                                   Notation::kBinary,      Notation::kLeadingZero};

// Each step prepends the lowest digit, so digits come out most significant first, e.g. 10 in base
// 2 gives "1010". The do-while makes 0 give "0" rather than an empty string.
std::string digitsOf(uint64_t magnitude, uint64_t base) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[magnitude % base]);
    magnitude /= base;
  } while (magnitude != 0);
  return digits;
}

// An underscore goes between every pair of digits, e.g. "255" becomes "2_5_5"; a single digit gets
// none.
std::string withUnderscores(std::string_view digits) {
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0) out.push_back('_');
    out.push_back(digits[i]);
  }
  return out;
}

std::string writeInt(int64_t v, Notation notation) {
  // Negating after the cast to unsigned keeps INT64_MIN defined: its magnitude,
  // 9223372036854775808, fits in uint64_t but not in int64_t.
  const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  const std::string sign = v < 0 ? "-" : "";
  switch (notation) {
    case Notation::kDecimal: return sign + digitsOf(magnitude, 10);
    case Notation::kDecimalUnderscores: return sign + withUnderscores(digitsOf(magnitude, 10));
    case Notation::kHex: return sign + "0x" + withUnderscores(digitsOf(magnitude, 16));
    case Notation::kOctalPrefix: return sign + "0o" + digitsOf(magnitude, 8);
    case Notation::kBinary: return sign + "0b" + withUnderscores(digitsOf(magnitude, 2));
    // A bare leading 0 means octal, e.g. 8 is written "010" and 0 is written "00".
    case Notation::kLeadingZero: return sign + "0" + digitsOf(magnitude, 8);
  }
  return sign;
}

// Writes opts back as arguments: "-name=value" or, when separate is set,
// "--name" followed by the value.
std::vector<std::string> writeOptions(const Options& opts, Notation notation, bool separate) {
  // The names are the parser's flag names, so each value goes back to the Options field it came
  // from.
  const std::pair<std::string, std::string> pairs[] = {
      {"shard", writeInt(opts.shard, notation)},
      {"shards", writeInt(opts.shards, notation)},
      {"out", opts.out},
      {"trades-out", opts.tradesOut},
      {"max-symbols", writeInt(opts.maxSymbols, notation)},
  };
  std::vector<std::string> args;
  for (const auto& [name, value] : pairs) {
    if (separate) {
      args.push_back("--" + name);
      args.push_back(value);
    } else {
      args.push_back("-" + name + "=" + value);
    }
  }
  return args;
}

// Six notations times two argument forms give twelve re-parses, and each must succeed without a
// message or left-over arguments and read back the same five fields.
void checkRewritten(std::string_view program, const Options& opts) {
  for (const Notation notation : kNotations) {
    for (const bool separate : {false, true}) {
      const ParsedOptions again = corvane::parseOptions(program, writeOptions(opts, notation, separate));
      FUZZ_CHECK(again.exitStatus == -1, "re-written options do not parse");
      FUZZ_CHECK(sameOptions(again.opts, opts), "re-written options read back differently");
      FUZZ_CHECK(again.rest.empty(), "re-written options leave arguments");
      FUZZ_CHECK(again.message.empty(), "re-written options print a message");
    }
  }
}

// A lone "-" does not count as an option.
bool looksLikeOption(std::string_view arg) { return arg.size() >= 2 && arg[0] == '-'; }

void checkRest(const std::vector<std::string>& args, const ParsedOptions& p) {
  FUZZ_CHECK(p.rest.size() <= args.size(), "more arguments left than given");
  // used is how many leading arguments the parser consumed, so the leftovers must equal
  // args[used..] one for one.
  const size_t used = args.size() - p.rest.size();
  for (size_t i = 0; i < p.rest.size(); ++i) {
    FUZZ_CHECK(p.rest[i] == args[used + i], "left-over arguments are not the tail");
  }
  // A leftover that looks like an option is allowed only when the argument just before it was the
  // "--" terminator, which the parser consumed.
  if (!p.rest.empty() && looksLikeOption(p.rest[0])) {
    FUZZ_CHECK(used > 0 && args[used - 1] == "--", "parsing stopped before an option");
  }
  // When the first argument is not an option, parsing must stop at once, leaving every argument
  // and all default values.
  if (!args.empty() && !looksLikeOption(args[0])) {
    FUZZ_CHECK(p.rest.size() == args.size(), "a first argument that is no option was used");
    FUZZ_CHECK(sameOptions(p.opts, Options{}), "options set without any option");
  }
}

void checkFailure(std::string_view program, const ParsedOptions& p) {
  const std::string listing = corvane::usageText(program);
  FUZZ_CHECK(startsWith(listing, "Usage of " + std::string(program) + ":\n"), "listing header");
  FUZZ_CHECK(endsWith(p.message, "\n" + listing), "error message does not end with the listing");
  const std::string_view message = p.message;
  FUZZ_CHECK(startsWith(message, "flag provided but not defined: -") ||
                 startsWith(message, "bad flag syntax: ") ||
                 startsWith(message, "flag needs an argument: -") ||
                 startsWith(message, "invalid value \""),
             "unknown error message");
  if (startsWith(message, "invalid value \"")) {
    // The message ends with "\n" followed by the listing, so cutting the listing's length plus one
    // leaves only the first line.
    const std::string_view firstLine = message.substr(0, message.size() - listing.size() - 1);
    FUZZ_CHECK(endsWith(firstLine, ": parse error") || endsWith(firstLine, ": value out of range"),
               "invalid value message without its reason");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words =
      corvane::fuzz::splitAt(std::string_view(reinterpret_cast<const char*>(data), size), '\0');
  const std::string program = words[0];
  const std::vector<std::string> args(words.begin() + 1, words.end());

  const ParsedOptions p = corvane::parseOptions(program, args);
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
