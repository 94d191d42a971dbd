// Merging sweep output files into one tally for the report page: the
// result lines and error lines of one or more results files, and trade lines
// of optional trades files. Bad lines are counted and remembered, never
// fatal. Every total is kept so that it does not depend on the order in
// which lines arrive: the shards of one sweep, read in any order, give the
// same tally as the unsharded file. The lines are read by the member names
// and against the grid of the shared schema (schema.h); totals are rounded
// as the sweep rounds them (rounding.h).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <istream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "combo_key.h"
#include "costs.h"
#include "exact_mean.h"
#include "exact_sum.h"
#include "fingerprints.h"
#include "held_out.h"
#include "line_reader.h"
#include "record_lines.h"

namespace corvane {

// Totals of a group of result lines.
struct Tally {
  int64_t Lines = 0;
  int64_t Trades = 0;
  int64_t Wins = 0;
  int64_t Losses = 0;
  ExactSum ROI;  // sum of realized_roi_pct
};

struct SymbolTally {
  Tally Results;
  int64_t FailedSeries = 0;
  uint32_t Index = 0;  // its place in Report::SymbolNames
};

// One result line of a kept symbol and a kept combination, compactly: the
// figures of one symbol under one combination. Counts beyond 2³² − 1 are
// kept as 2³² − 1 (a series of a few hundred candles has a few dozen trades).
struct SeriesResult {
  uint32_t Combo = 0;   // index into Report::ComboKeys
  uint32_t Symbol = 0;  // index into Report::SymbolNames
  uint32_t Trades = 0;
  uint32_t Wins = 0;
  uint32_t Losses = 0;
  double ROI = 0;             // realized ROI, net of Report::Cost per trade
  double MaxDrawdownPct = 0;  // NaN when the line has none
  int64_t Hundredths = 0;     // realized ROI before costs, exactly (exact_mean.h)
};

// The trades of one result line's series under its combination, in the
// order of the trades files (the sweep writes a series' trades in time
// order), each net of the model's costs: the figures that need the single
// trades, per symbol.
struct SeriesTrades {
  uint32_t Count = 0;
  uint32_t Wins = 0;        // net ROI above 0; a trade at exactly 0 is a loss
  uint32_t EndOfWindow = 0;  // closed only because the window ended
  double Sum = 0;           // running sum of the net ROI, from 0
  double Peak = 0;          // its highest point so far, the start (0) included
  double Drawdown = 0;      // the largest fall from a peak to a later point
  uint64_t Print = 0;       // the sum of its trades' fingerprints: any order
};

// The trades of one combination in the trades files.
struct ComboTradeTally {
  int64_t Count = 0;
  ExactSum Gains;               // realized ROI of the trades above 0
  ExactSum Losses;              // realized ROI of the trades at or below 0
  int64_t Wins = 0;             // trades above 0
  int64_t EndOfWindow = 0;      // trades closed only because the window ended
  std::vector<double> ROIs;     // every trade's realized ROI, for the median
  TradeBlocks Blocks;           // per block of the window (held_out.h)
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
  int64_t Records = 0;    // well-formed lines, repeated ones included
  int64_t Malformed = 0;
  int64_t Repeated = 0;   // records that repeat an earlier one exactly
  // Of a results file's records, repeated ones included: the error lines,
  // and the trades of the other lines' metrics (what its summary counts).
  int64_t ErrorRecords = 0;
  int64_t MetricTrades = 0;
};

// How many series of the files appear more than once, which would make the
// totals count one series twice: the files mix runs.
struct RunMix {
  int64_t Repeated = 0;      // records repeated exactly; counted once
  int64_t OtherStamp = 0;    // a series again under another run stamp
  int64_t OtherValues = 0;   // a series again under its stamp, with other values
  std::vector<std::string> Examples;  // the first few, for the messages
};
inline bool mixesRuns(const RunMix& m) {
  return m.Repeated > 0 || m.OtherStamp > 0 || m.OtherValues > 0;
}

// What the reading pass remembers of the records it has seen, by
// fingerprint: enough to recognise a series or a record that comes again.
struct SeriesSeen {
  uint32_t Stamp = 0;  // the low bits of the run stamp's fingerprint
  uint32_t Line = 0;   // the low bits of the record's fingerprint
};
struct ExitReasonTally {
  int64_t Count = 0;
  ExactSum ROI;
};

struct SeenRecords {
  FingerprintMap<SeriesSeen> Series;
  FingerprintSet ConflictLines;  // records of series seen more than once
  FingerprintSet Stamps;
  FingerprintSet SymbolsNotKept;
  FingerprintSet SymbolIntervals;
  // Lines of one run and one symbol come together: the last ones looked up.
  std::string LastRunAt;
  std::string LastHost;
  uint64_t LastStamp = 0;
  int64_t* LastRunLines = nullptr;  // nullptr when the run is not kept
  std::string LastSymbol;
  struct SymbolTally* LastSymbolTally = nullptr;
  struct ComboSlot {
    Tally* Totals = nullptr;
    uint32_t Index = 0;
  };
  FingerprintMap<ComboSlot> ComboIndex;
  std::string LastInterval;  // and its candle count's line counter
  int64_t LastCandles = -1;
  int64_t* LastCandleLines = nullptr;
  std::string LastTradeSymbol;  // the symbol of the last trade, and its index (-1: not kept)
  int64_t LastTradeSymbolIndex = -2;  // -2: none looked up yet
  // A trade line's combination, by comboPrint, once it is kept: its tally
  // in ComboTrades and its index among the walk-forward's combinations
  // (kNoWalkCombo until a trade of it is kept there).
  struct TradeComboSlot {
    struct ComboTradeTally* Trades = nullptr;
    uint32_t WalkCombo = kNoWalkCombo;
  };
  static constexpr uint32_t kNoWalkCombo = UINT32_MAX;
  FingerprintMap<TradeComboSlot> TradeCombos;
  // The kept exit reasons, by the fingerprint of the text as written.
  FingerprintMap<ExitReasonTally*> ExitReasonIndex;
  std::string LastWalkSymbol;  // the symbol of the last trade kept for the walk-forward
  uint32_t LastWalkSymbolIndex = 0;
  ResultLine Line;        // the line being read
  TradeLine Trade;        // the trade line being read (its strings keep their room)
  std::string KeyBuffer;  // the text its fingerprints are taken of
};

// Everything the page is drawn from.
struct Report {
  // The costs taken from each trade (costs.h), set before any file is read:
  // every ROI figure below, and every trade handed to OnTrade, is net of
  // them. This is the one place where costs are taken.
  Costs Cost;

  std::vector<InputFile> Files;
  int64_t MalformedLines = 0;
  std::vector<BadLine> Malformed;  // the first kMaxListedBadLines of them

  // Results files. Records repeated exactly are counted once.
  int64_t ResultLines = 0;  // well-formed lines without an error
  int64_t ErrorLines = 0;   // well-formed lines with an error
  Tally Total;              // over the result lines
  RunMix Mix;
  // Files that may rightly yield no record (an empty shard of a run).
  std::vector<std::string> MeantEmpty;
  int64_t RunStamps = 0;    // distinct run_at values
  std::string EarliestRunAt;  // the earliest instant, as written
  // (run_at, host) -> lines, for the first kMaxKeptRuns pairs.
  std::map<std::pair<std::string, std::string>, int64_t> Runs;
  int64_t LinesOfOtherRuns = 0;
  // The first kMaxKeptNames symbols and combinations; the lines of any
  // beyond are in the totals but in no ranking (their count below).
  int64_t SymbolCount = 0;  // all distinct symbols
  int64_t SeriesCount = 0;  // all distinct symbol and interval pairs
  std::map<std::string, SymbolTally> Symbols;
  int64_t LinesOfOtherSymbols = 0;
  std::map<ComboKey, Tally> Combos;
  int64_t LinesOfOtherCombos = 0;
  // The per-symbol figures of every combination: the kept symbols and
  // combinations by index, in the order first seen, and one compact entry
  // per result line of both.
  std::vector<const std::string*> SymbolNames;  // keys of Symbols
  std::vector<const ComboKey*> ComboKeys;       // keys of Combos
  std::deque<SeriesResult> SeriesResults;
  // interval -> candles per series -> result lines, for the tested window
  // (the first kMaxKeptCandleCounts of each, of the first kMaxKeptNames intervals).
  std::map<std::string, std::map<int64_t, int64_t>> CandleCounts;
  std::vector<FailedSeries> Failed;  // the first kMaxKeptFailed, in reading order
  SeenRecords Seen;

  // Trades files.
  int64_t TradeLines = 0;
  int64_t TradeWins = 0;    // realized ROI above 0
  int64_t TradeLosses = 0;  // realized ROI 0 or below
  ExactSum TradeROI;
  std::vector<double> TradeROIs;
  std::map<std::string, ExitReasonTally> ExitReasons;  // the first kMaxKeptExitReasons
  ExitReasonTally OtherExitReasons;
  // The trades of the first kMaxKeptNames combinations.
  std::map<ComboKey, ComboTradeTally> ComboTrades;
  // The trades of each result line kept in SeriesResults, by seriesTradesKey
  // of its combination and symbol; only lines with a trade have an entry.
  // Further figures of a line's single trades (sums per block of the
  // window, say) belong in SeriesTrades, summed in addSeriesTrade.
  FingerprintMap<SeriesTrades> SeriesTradeFigures;
  // Called with every trade record read, when set, its realized ROI net of
  // Cost (the sections and the charts keep the trades they draw).
  std::function<void(const TradeLine&)> OnTrade;
  // For the out-of-sample figures: each series' candle count, and the
  // run's trades (net) when HeldOut.Trades.Keep is set (held_out.h).
  HeldOutInputs HeldOut;
};

inline constexpr size_t kMaxListedBadLines = 100;
inline constexpr size_t kMaxKeptRuns = 200;
inline constexpr size_t kMaxKeptNames = 20000;
inline constexpr size_t kMaxKeptFailed = 500;
inline constexpr size_t kMaxKeptExitReasons = 100;
inline constexpr size_t kMaxKeptCandleCounts = 16;
// Names longer than this are kept cut, with a fingerprint that keeps them
// apart: "BTC-…#1f2e3d4c5b6a7980".
inline constexpr size_t kMaxNameBytes = 120;
// Error texts of failed series are kept up to this length.
inline constexpr size_t kMaxErrorBytes = 400;

// `name` as the report keeps it: whole up to kMaxNameBytes bytes, else cut at
// a character boundary and marked with its fingerprint.
std::string keptName(std::string_view name);

// Read a whole results or trades file from `in` under the name `name`,
// adding its lines to `r`. Returns an error text when reading fails midway
// (the lines before stay counted).
std::string addResultsStream(Report& r, std::string_view name, std::istream& in);
std::string addTradesStream(Report& r, std::string_view name, std::istream& in);

// The same for a file on disk, read through a buffer of bounded size; an
// error text with the system's reason when it cannot be opened or read (a
// directory, a missing file), and then `r` has no entry for it.
std::string addResultsFile(Report& r, const std::string& path);
std::string addTradesFile(Report& r, const std::string& path);

// The room of a report's largest tables, handed on to the next report read:
// a history reads run after run of about the same size, and tables grown
// anew for each cost more than the reading itself.
struct TableRoom {
  FingerprintMap<SeriesTrades> SeriesTradeFigures;
  FingerprintMap<SeriesSeen> Series;
};
// Takes the tables of a report that is done with them (its figures per
// series are gone); gives them, emptied, to a report not read yet.
TableRoom takeRoom(Report& done);
void giveRoom(Report& next, TableRoom room);

// The key of a result line's trades in Report::SeriesTradeFigures.
inline uint64_t seriesTradesKey(uint32_t combo, uint32_t symbol) {
  // An odd multiplier and an xor-shift are bijections: distinct pairs,
  // distinct keys, never 0. The shift brings the combination's bits into
  // the low bits that pick a slot (the product's low bits hold the
  // symbol's alone, which piled every combination of a symbol into one run
  // of slots).
  const uint64_t k = ((static_cast<uint64_t>(combo) << 32 | symbol) + 1) * 0x9E3779B97F4A7C15ULL;
  return k ^ (k >> 32);
}

// The trades of a result line, or nullptr when it has none in the trades files.
const SeriesTrades* seriesTradesOf(const Report& r, const SeriesResult& s);

// Adds b to total, stopping at the largest int64 instead of overflowing.
void addCount(int64_t& total, int64_t b);

}  // namespace corvane
