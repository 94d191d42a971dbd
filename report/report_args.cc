// The command line of corvane-report. See report_args.h.

#include "report_args.h"

#include "costs.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace corvane {

// The text names only -h, but parseReportArgs also takes -help, and every flag also in its
// double-dash form.
std::string reportUsage() {
  return "usage: corvane-report [-trades FILE]... [-archive DIR]... [-series INST_ID/INTERVAL]...\n"
         "                      [-o report.html] [-json FILE] [-title TEXT] [-fee-pct P]\n"
         "                      RESULTS.jsonl|RUNDIR ...\n"
         "\n"
         "Merges the results files of one sweep run (for example the shards of one sweep)\n"
         "into a single self-contained HTML page. A directory is one run: the\n"
         "results-*.jsonl, trades-*.jsonl and summary-*.json of its shards, or the\n"
         "sweep.jsonl, trades.jsonl and summary.json of a whole run. With two runs or\n"
         "more, the page adds the history of the runs above the latest run's view.\n"
         "Exit status: 0 when every line was a record counted once; 1 when the page was\n"
         "written but a file gave no record, had malformed lines or the files mix runs\n"
         "(said on standard error and atop the page), or when no file held a single\n"
         "record (no page is written); 2 on a usage error or a file that cannot be read\n"
         "or written (no page is written).\n"
         "\n"
         "  -trades FILE   a trades file to chart (repeat for several), with results files\n"
         "  -archive DIR   the run's archive (CORVANE_ARCHIVE of the sweep; repeat for shards):\n"
         "                 draws the candles, indicators and trades of the ranked combinations'\n"
         "                 best and worst series (the archives inside a run directory are\n"
         "                 taken too: archive, archive-N and the deploy/ recipes' names)\n"
         "  -series INST_ID/INTERVAL\n"
         "                 also draw this series, with every combination's trades on it\n"
         "                 (repeat for several; the interval as in the results, 1h, or\n"
         "                 the exchange's bar code, 1H)\n"
         "  -o FILE        the page to write (default report.html; - for standard output)\n"
         "  -json FILE     also write the page's figures as one JSON document (- for standard\n"
         "                 output); alone, without -o, only the JSON is written\n"
         "  -title TEXT    the page title (default \"corvane sweep report\")\n"
         "  -fee-pct P     fee per side in % of notional: every ROI figure is net of\n"
         "                 2 × P × 5 ROI points per trade (the sweep's leverage is 5)\n"
         "  -h             print this help\n";
}

namespace {

// A decimal number from 0 to kMaxFeePctPerSide, written whole ("0.05", "1e-2").
bool parseFee(const std::string& text, double* out) {
  // The whole text must be consumed, so "0.05x" is refused. isfinite refuses "inf" and "nan",
  // which from_chars would otherwise accept.
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return !text.empty() && ec == std::errc() && ptr == end && std::isfinite(*out) && *out >= 0 &&
         *out <= kMaxFeePctPerSide;
}

// The interval as the sweep's files name it: the exchange's bar codes of
// hours, days and weeks ("1H", "1D", "1W") are written in lower case there.
std::string sweepInterval(std::string interval) {
  // digits is the position of the first character that is not a digit. For "1H" it is 1, the
  // length is 2, and the result is "1h". "15m", "H" and "1Hx" are returned unchanged, and so is a
  // text of digits only, such as "60".
  const size_t digits = interval.find_first_not_of("0123456789");
  if (digits > 0 && digits + 1 == interval.size() &&
      (interval[digits] == 'H' || interval[digits] == 'D' || interval[digits] == 'W')) {
    // In ASCII this maps the upper-case letter to its lower-case form.
    interval[digits] = static_cast<char>(interval[digits] - 'A' + 'a');
  }
  return interval;
}

}  // namespace

// out is reset first so no field keeps an earlier value. The first problem found is returned as a
// message, and an empty string means success.
std::string parseReportArgs(const std::vector<std::string>& argv, ReportArgs* out) {
  *out = ReportArgs{};
  bool optionsEnded = false;
  for (size_t i = 0; i < argv.size(); i++) {
    const std::string& arg = argv[i];
    // A lone "-" is taken as a results name, not a flag. Positional names and flags may be mixed
    // until "--", after which every argument is a results name.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      out->Results.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string_view name(arg);
    // One or two dashes are accepted, so "--o" and "-o" are the same flag.
    name.remove_prefix(name.starts_with("--") ? 2 : 1);
    std::string value;
    bool hasValue = false;
    // The "-name=value" form never takes the next argument. Its value may be empty, which the
    // checks below then refuse for -o, -json and -archive.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
      hasValue = true;
    }
    // Help does not stop parsing, so a later bad flag is still reported. A value given as "-h=x"
    // is ignored.
    if (name == "h" || name == "help") {
      out->Help = true;
      continue;
    }
    if (name != "trades" && name != "o" && name != "title" && name != "archive" &&
        name != "series" && name != "fee-pct" && name != "json") {
      return "flag provided but not defined: -" + std::string(name);
    }
    if (!hasValue) {
      // The next argument is taken even if it starts with a dash, so "-title -x" sets the title to
      // "-x".
      if (i + 1 >= argv.size()) return "flag needs an argument: -" + std::string(name);
      value = argv[++i];
    }
    if (name == "trades") {
      out->Trades.push_back(value);
    } else if (name == "archive") {
      if (value.empty()) return "flag -archive needs a directory";
      out->Archives.push_back(value);
    } else if (name == "series") {
      // The last slash splits the text, so the instrument id may itself hold slashes. For example,
      // "BTC-USDT-SWAP/1H" becomes "BTC-USDT-SWAP/1h".
      const size_t slash = value.rfind('/');
      if (slash == std::string::npos || slash == 0 || slash + 1 == value.size()) {
        return "flag -series needs INST_ID/INTERVAL, as in BTC-USDT-SWAP/1h";
      }
      out->Series.push_back(value.substr(0, slash + 1) + sweepInterval(value.substr(slash + 1)));
    } else if (name == "fee-pct") {
      if (!parseFee(value, &out->FeePct)) {
        return "flag -fee-pct needs a number from 0 to 5 (percent per side), not \"" + value +
               "\"";
      }
      // HasFee is set only after a valid value, so a fee of 0 given on the command line can be
      // told apart from no flag at all.
      out->HasFee = true;
    } else if (name == "o") {
      if (value.empty()) return "flag -o needs a file name";
      out->Output = value;
      // OutputGiven tells an explicit -o from the default name; the usage text says that -json
      // without -o writes only the JSON.
      out->OutputGiven = true;
    } else if (name == "json") {
      if (value.empty()) return "flag -json needs a file name";
      out->JSON = value;
    } else {
      // Only "title" can reach this branch, since every other name was checked above.
      out->Title = value;
    }
  }
  // With -h no results name is needed; otherwise at least one positional argument must be given.
  if (!out->Help && out->Results.empty()) return "no results file given";
  // The check runs only when -o was given, and the names are compared as text, so "-o - -json -"
  // (both standard output) is refused too.
  if (!out->JSON.empty() && out->OutputGiven && out->JSON == out->Output) {
    return "flags -o and -json name the same file: " + out->JSON;
  }
  return "";
}

}  // namespace corvane
