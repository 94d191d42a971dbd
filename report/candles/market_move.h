// The market over the window of a run: per interval, how a long position
// held from the first candle's close to the last candle's close of each
// symbol's series would have done, read from the run's archives. It puts
// the ranking's figures in context: a strategy that made +3 per trade in a
// window where merely holding made +20 did not beat the market.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chart_archive.h"
#include "market.h"

namespace corvane {

// The buy-and-hold move of a series in ROI points at the sweep's leverage:
// (last close ÷ first close − 1) × 100 × 5, candles in ascending time. NaN
// with fewer than two candles or a first close that is not above 0.
double buyAndHoldROI(const std::vector<Candle>& candles);

struct IntervalMove {
  std::string Interval;
  int64_t Symbols = 0;    // series with a move
  int64_t Rose = 0;       // of them, those whose last close is above the first
  double MedianROI = 0;   // the median of the moves (the mean of the middle two)
};

// The moves of one interval's series summed up; Symbols 0 when none is
// finite.
IntervalMove intervalMove(std::string interval, std::vector<double> moves);

// Every series with candles in the archives (each read once, one at a
// time), per interval in text order. Series that cannot be read are left
// out and counted in Unread; a series listed twice by the exchange (a
// second occurrence of its id) counts once.
struct MarketMoves {
  std::vector<IntervalMove> Intervals;
  int64_t Unread = 0;
};

MarketMoves marketMoves(const ChartArchives& a);

// The instrument id and interval of a series body's file in an archive's
// manifest ("series/BTC-USDT-SWAP.1h.json.gz", %XX escapes undone); false
// for any other file.
bool archivedSeriesOfFile(const std::string& file, std::string* instId, std::string* interval);

}  // namespace corvane
