// One line of the sweep's results and trades files read into its record,
// by the member names of the shared schema (schema.h). A malformed line
// gives a short reason instead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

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
  double MaxDrawdownPct = 0;  // NaN when the general reader finds none
  bool IsError = false;
  std::string Error;
};

// The fields of a trade line that the page shows. The fields that place a
// trade in its combination's section (HasSectionFields) and those a chart
// marks it with (HasChartFields) are each read when the line has them all;
// a line without them is still a record.
struct TradeLine {
  std::string InstID;
  std::string Interval;
  std::string Strategy;
  double Threshold = 0;
  std::string Side;
  double RealizedROI = 0;
  std::string ExitReason;
  bool HasSectionFields = false;
  int64_t EntryTime = 0;
  int64_t ExitTime = 0;
  int64_t HoldBars = 0;
  double MFE = 0;
  double MAE = 0;
  bool HasChartFields = false;
  // The members that place a trade in its series' window and in time, for
  // the out-of-sample figures (EntryTime above).
  bool HasWindowFields = false;
  int64_t ExitIndex = 0;
  double EntryPrice = 0;
  double ExitPrice = 0;
  double EntryRSI = 0;
  double EntryHist = 0;
};

// ROI and drawdown figures beyond this are refused as corrupt: no backtest
// of a few hundred bars gets near it, and it keeps every sum of them (and
// every difference of two sums) finite.
inline constexpr double kMaxAbsROI = 1e12;

// A threshold of -0 is the threshold 0: one series, one combination.
inline double sameZero(double v) { return v == 0 ? 0.0 : v; }

// Each returns an empty text when the line is a well-formed record, and
// otherwise a short reason ("invalid JSON at byte 7", "missing metrics.trades").
std::string parseResultLine(std::string_view line, ResultLine* out);
std::string parseTradeLine(std::string_view line, TradeLine* out);
// parseResultLine through the general JSON reader alone (parseResultLine
// tries the sweep's own line shape first: fast_scan.h).
std::string parseResultLineJSON(std::string_view line, ResultLine* out);
// The same for parseTradeLine.
std::string parseTradeLineJSON(std::string_view line, TradeLine* out);

}  // namespace corvane
