// The chart of one series as static SVG: the candles with EMA 20 and 50,
// one row of trade markers per combination (entry and exit, holding span
// shaded, the trade in the title of its markers), and panels for RSI and
// MACD.
// Machine-readable: <svg data-series="INST_ID/INTERVAL">, every candle
// data-t (opening time, ms) and, where defined, data-rsi and data-hist (as
// the trades file rounds entry_rsi and entry_hist), every entry marker
// data-entry and every exit marker data-exit (the trade's times).
// A series of more than 600 candles is drawn as 600 buckets of consecutive
// candles, each a candle of the first open, the last close, the highest
// high and the lowest low, marked data-t (its first candle's opening time)
// and data-candles (how many it holds), without data-rsi or data-hist; the
// indicator lines go through each bucket's lowest and highest values, the
// histogram shows each bucket's highest and lowest bar. At most 500
// trades are marked on one chart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chart_series.h"

namespace corvane {

struct ChartSVG {
  std::string SVG;
  // Trades whose entry or exit time is not the opening time of one of the
  // candles (a trades file of another run): not marked.
  int64_t Unplaced = 0;
  // Trades beyond the most one chart marks: not marked.
  int64_t Unmarked = 0;
};

ChartSVG seriesChartSVG(const ChartSeries& s, const std::vector<ChartRow>& rows);

// The CSS the charts need in the page's style.
extern const char* const kSeriesChartStyle;

}  // namespace corvane
