// The records that leave the program: result lines (Row, with its nested
// Metrics), trade lines (Trade) and the run summary (Summary), their exact
// JSON encoding, and the line writer that appends one record per line to a
// file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct Metrics {
  int64_t Trades = 0;       // "trades"
  int64_t Wins = 0;         // "wins"
  int64_t Losses = 0;       // "losses"
  double WinRate = 0;       // "win_rate"
  double RealizedROI = 0;   // "realized_roi_pct"
  double MaxDrawdown = 0;   // "max_drawdown_pct"
};

struct Row {
  std::string RunAt;     // "run_at"
  std::string Host;      // "host"
  std::string Provider;  // "provider"
  std::string InstID;    // "inst_id"
  std::string Interval;  // "interval"
  std::string Strategy;  // "strategy"
  double Threshold = 0;  // "threshold"
  int64_t Candles = 0;   // "candles"
  ::corvane::Metrics Metrics;  // "metrics"
  std::string Error;     // "error", left out when empty
};

struct Trade {
  std::string RunAt;       // "run_at"
  std::string Host;        // "host"
  std::string Provider;    // "provider"
  std::string InstID;      // "inst_id"
  std::string Interval;    // "interval"
  std::string Strategy;    // "strategy"
  double Threshold = 0;    // "threshold"
  std::string Side;        // "side"
  int64_t EntryTime = 0;   // "entry_time"
  int64_t ExitTime = 0;    // "exit_time"
  int64_t EntryIndex = 0;  // "entry_index"
  int64_t ExitIndex = 0;   // "exit_index"
  int64_t HoldBars = 0;    // "hold_bars"
  double EntryPrice = 0;   // "entry_price"
  double ExitPrice = 0;    // "exit_price"
  double EntryRSI = 0;     // "entry_rsi"
  double EntryHist = 0;    // "entry_hist"
  double EntrySlope = 0;   // "entry_hist_slope"
  double Confidence = 0;   // "confidence"
  double MFE = 0;          // "mfe_roi_pct"
  double MAE = 0;          // "mae_roi_pct"
  double RealizedROI = 0;  // "realized_roi_pct"
  int64_t TPHits = 0;      // "tp_hits"
  std::string ExitReason;  // "exit_reason"
};

struct Summary {
  std::string RunAt;       // "run_at"
  std::string Host;        // "host"
  int64_t Shard = 0;       // "shard"
  int64_t Shards = 0;      // "shards"
  int64_t Symbols = 0;     // "symbols"
  int64_t Combos = 0;      // "combos"
  int64_t Failed = 0;      // "failed"
  int64_t Trades = 0;      // "trades"
  int64_t Wins = 0;        // "wins"
  int64_t Losses = 0;      // "losses"
  double RealizedROI = 0;  // "realized_roi_pct"
  std::string Output;      // "output"
};

// Compact one-line encodings, without the line feed. Each returns false, and
// leaves *out unspecified, when a number is NaN or infinite.
bool encodeRow(const Row& r, std::string* out);
bool encodeTrade(const Trade& t, std::string* out);

// The indented form printed at the end of a run, without a trailing line
// feed; empty when a number cannot be encoded.
std::string encodeSummary(const Summary& s);

// Appends records as JSON Lines to an open file descriptor. Each record is
// encoded into a fresh buffer and handed to the file, with its line feed, in
// one write. The first write error sticks: later records are refused.
struct LineWriter {
  int fd = -1;
  std::string path;
  // false when fd is another writer's or standard output's (the same file
  // named twice): its owner closes it.
  bool ownsFd = true;
  std::string err;  // first write error as "write <path>: <reason>"; empty while healthy
  int64_t skipped = 0;  // records left out because a number was NaN or infinite
};

// Both return true when the line reached the file. A record that cannot be
// encoded is left out and counted in skipped (also after a write error); it
// leaves the writer usable.
bool writeRecord(LineWriter& w, const Row& r);
bool writeRecord(LineWriter& w, const Trade& t);

// The system's description of an errno value, starting in lower case as the
// program's other error texts do ("no space left on device").
std::string errnoReason(int err);

// Writes one complete line (the caller's bytes plus "\n") unless the writer
// has failed before. Exposed for tests and for the writers above.
bool writeLine(LineWriter& w, std::string_view line);

}  // namespace corvane
