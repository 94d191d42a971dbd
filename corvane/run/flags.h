// The command-line option parser: the five options of a sweep with their
// syntax, error messages, exit statuses and help listing, and which of them
// the command line set; and the rate of the concurrent candle download,
// and the candles per series, taken from the environment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct Options {
  int64_t shard = 0;          // -shard
  int64_t shards = 1;         // -shards
  std::string out = "sweep.jsonl";  // -out
  std::string tradesOut;      // -trades-out
  int64_t maxSymbols = 0;     // -max-symbols
};

struct ParsedOptions {
  Options opts;
  // -1 when the run goes on; otherwise the exit status to end with
  // (0 after -h/-help, 2 after an option error).
  int exitStatus = -1;
  // What to print on standard error before exiting (message and/or listing).
  std::string message;
  // Arguments left after option parsing stopped; not used by the sweep.
  std::vector<std::string> rest;
  // The names of the options that the command line set ("shard", "out"),
  // each once, in name order; a default value that was not written is not
  // among them.
  std::vector<std::string> given;
};

// Whether the command line set the option named name ("shards").
bool optionGiven(const ParsedOptions& parsed, std::string_view name);

// program is the program path as invoked (argv[0]); args are the arguments
// after it.
ParsedOptions parseOptions(std::string_view program, const std::vector<std::string>& args);

// The help listing, starting with "Usage of <program>:".
std::string usageText(std::string_view program);

// The concurrent candle download's rate, from the value of $CORVANE_RATE
// (nullptr when unset). Unset or empty: perSecond 0, the serial download.
// Otherwise the value must be a plain decimal number, digits with an
// optional fraction and exponent, nothing around it (no sign, no spaces),
// more than 0 and at most 1000; anything else sets err to the message for
// standard error (without its line feed), which ends the run with status 2.
struct RateOption {
  double perSecond = 0;
  std::string err;
};

RateOption parseRateOption(const char* value);

// The candles per series, from the value of $CORVANE_CANDLES (nullptr when
// unset). Unset or empty: 300, today's single request. Otherwise a whole
// number from 80 to 100,000 written in digits only (no sign, space, prefix
// or leading zero); anything else sets err to the message for standard
// error (without its line feed), which ends the run with status 2.
struct CandlesOption {
  int64_t perSeries = 300;
  std::string err;
};

CandlesOption parseCandlesOption(const char* value);

// s between double quotes with backslash escapes, as an error message shows
// an invalid value.
std::string quoteOptionValue(std::string_view s);

}  // namespace corvane
