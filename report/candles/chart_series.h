// What one chart of a series draws: the candles as the backtester saw them,
// the indicator series its entry rules read (computed by the backtester's
// own code, so that the chart shows the very values a trade was entered
// on), and the trades of each combination drawn, one row each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backtest.h"
#include "market.h"

namespace corvane {

struct ChartSeries {
  std::string InstID;
  std::string Interval;
  std::vector<Candle> Candles;  // ascending opening time
  SeriesInputs In;              // RSI(14), MACD(12, 26, 9) signal and histogram, EMA 20 and 50
  std::vector<double> MacdLine; // the MACD line of the same call
};

ChartSeries makeChartSeries(std::string instId, std::string interval, std::vector<Candle> candles);

// A trade as a chart marks it (the trades file's values).
struct ChartTrade {
  std::string Side;  // "LONG" or "SHORT"
  int64_t EntryTime = 0;
  int64_t ExitTime = 0;
  double EntryPrice = 0;
  double ExitPrice = 0;
  double EntryRSI = 0;
  double EntryHist = 0;
  double RealizedROI = 0;
  std::string ExitReason;
};

// The trades of one combination on the series, in the order of the file.
struct ChartRow {
  std::string Strategy;
  double Threshold = 0;
  std::vector<ChartTrade> Trades;
};

// The index of the candle that opens at time t, or -1.
int64_t candleAt(const std::vector<Candle>& candles, int64_t t);

}  // namespace corvane
