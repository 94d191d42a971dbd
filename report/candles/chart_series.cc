// What one chart of a series draws. See chart_series.h.

#include "chart_series.h"

#include <algorithm>
#include <utility>

#include "indicators.h"

namespace corvane {

ChartSeries makeChartSeries(std::string instId, std::string interval, std::vector<Candle> candles) {
  ChartSeries s;
  s.InstID = std::move(instId);
  s.Interval = std::move(interval);
  s.Candles = std::move(candles);
  s.In = computeInputs(s.Candles);
  // The same call as the one computeInputs keeps the signal and histogram of.
  s.MacdLine = macd(s.In.closes, 12, 26, 9).line;
  return s;
}

int64_t candleAt(const std::vector<Candle>& candles, int64_t t) {
  auto it = std::lower_bound(candles.begin(), candles.end(), t,
                             [](const Candle& c, int64_t v) { return c.OpenTime < v; });
  if (it == candles.end() || it->OpenTime != t) return -1;
  return it - candles.begin();
}

}  // namespace corvane
