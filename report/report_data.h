// Reading sweep output files into one merged tally for the report page:
// result lines and error lines of one or more results files, and trade lines
// of optional trades files. Bad lines are counted and remembered, never
// fatal. Every total is kept so that it does not depend on the order in
// which lines arrive: the shards of one sweep, read in any order, give the
// same tally as the unsharded file. The lines are read by the member names
// and against the grid of the shared schema (schema.h); totals are rounded
// as the sweep rounds them (rounding.h).
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

// A floating-point sum that is exact until the final rounding, and so the
// same whatever the order of the terms (Shewchuk's partials, as in Python's
// math.fsum). Terms must be finite.
struct ExactSum {
  std::vector<double> partials;
};
void addTerm(ExactSum& s, double x);
// The sum of all terms, correctly rounded to a double.
double sumValue(const ExactSum& s);

// One line of a results file. Error lines carry the download error and zero
// metrics; their metrics are not counted.
struct ResultLine {
  std::string RunAt;
  std::string Host;
  std::string InstID;
  std::string Interval;
  std::string Strategy;
  double Threshold = 0;
  int64_t Candles = 0;
  int64_t Trades = 0;
  int64_t Wins = 0;
  int64_t Losses = 0;
  double RealizedROI = 0;
  bool IsError = false;
  std::string Error;
};

// The fields of a trade line that the page shows.
struct TradeLine {
  std::string InstID;
  std::string Interval;
  std::string Strategy;
  std::string Side;
  double RealizedROI = 0;
  std::string ExitReason;
};

// Each returns an empty text when the line is a well-formed record, and
// otherwise a short reason ("invalid JSON at byte 7", "missing metrics.trades").
std::string parseResultLine(std::string_view line, ResultLine* out);
std::string parseTradeLine(std::string_view line, TradeLine* out);

// Totals of a group of result lines.
struct Tally {
  int64_t Lines = 0;
  int64_t Trades = 0;
  int64_t Wins = 0;
  int64_t Losses = 0;
  ExactSum ROI;  // sum of realized_roi_pct
};

// A strategy, interval and threshold: one cell of the heatmaps.
struct ComboKey {
  std::string Strategy;
  std::string Interval;
  double Threshold = 0;
  auto operator<=>(const ComboKey&) const = default;
};

struct SymbolTally {
  Tally Results;
  int64_t FailedSeries = 0;
};

struct FailedSeries {
  std::string InstID;
  std::string Interval;
  std::string Error;
  std::string RunAt;
  std::string Host;
};

struct BadLine {
  std::string File;
  int64_t Line = 0;  // counted from 1
  std::string Reason;
  std::string Excerpt;  // the start of the line, raw bytes
};

struct InputFile {
  std::string Path;
  bool IsTrades = false;
  int64_t Lines = 0;
  int64_t Records = 0;
  int64_t Malformed = 0;
};

struct ExitReasonTally {
  int64_t Count = 0;
  ExactSum ROI;
};

// Everything the page is drawn from.
struct Report {
  std::vector<InputFile> Files;
  int64_t MalformedLines = 0;
  std::vector<BadLine> Malformed;  // the first kMaxListedBadLines of them

  // Results files.
  int64_t ResultLines = 0;  // well-formed lines without an error
  int64_t ErrorLines = 0;   // well-formed lines with an error
  Tally Total;              // over the result lines
  std::map<std::pair<std::string, std::string>, int64_t> Runs;  // (run_at, host) -> lines
  std::map<std::string, SymbolTally> Symbols;
  std::map<ComboKey, Tally> Combos;
  std::vector<FailedSeries> Failed;  // in reading order

  // Trades files.
  int64_t TradeLines = 0;
  int64_t TradeWins = 0;    // realized ROI above 0
  int64_t TradeLosses = 0;  // realized ROI 0 or below
  ExactSum TradeROI;
  std::vector<double> TradeROIs;
  std::map<std::string, ExitReasonTally> ExitReasons;
};

inline constexpr size_t kMaxListedBadLines = 100;

// Read a whole results or trades file from `in` under the name `name`,
// adding its lines to `r`. Returns an error text when reading fails midway
// (the lines before stay counted).
std::string addResultsStream(Report& r, std::string_view name, std::istream& in);
std::string addTradesStream(Report& r, std::string_view name, std::istream& in);

// The same for a file on disk; an error text when it cannot be opened or
// read (a directory, a missing file), and then `r` has no entry for it.
std::string addResultsFile(Report& r, const std::string& path);
std::string addTradesFile(Report& r, const std::string& path);

// Adds b to total, stopping at the largest int64 instead of overflowing.
void addCount(int64_t& total, int64_t b);

// The axes of the heatmaps: every grid interval and threshold, the grid
// strategies that occur, and after them any other value found in the lines
// (intervals and strategies by name, thresholds in numeric order).
struct HeatmapAxes {
  std::vector<std::string> Strategies;
  std::vector<std::string> Intervals;
  std::vector<double> Thresholds;
};
HeatmapAxes heatmapAxes(const Report& r);

// Grid order of combinations: strategy, interval, threshold, each in the
// sweep's order with unknown values after the known ones.
bool comboGridLess(const ComboKey& a, const ComboKey& b);

// Up to `limit` combinations that have at least one trade, by realized ROI:
// highest first when bestFirst, lowest first otherwise; ties in grid order.
std::vector<std::pair<ComboKey, Tally>> rankCombos(const Report& r, bool bestFirst, size_t limit);

// Up to `limit` symbols with result lines, by their realized ROI summed over
// all combinations; ties by name.
std::vector<std::pair<std::string, SymbolTally>> rankSymbols(const Report& r, bool bestFirst,
                                                             size_t limit);

// Combinations (heatmap cells) that have result lines but no trade.
int64_t combosWithoutTrades(const Report& r);

}  // namespace corvane
