// The market over the track record's windows. See track_market.h.

#include "track_market.h"

#include <cmath>
#include <set>
#include <string>

#include "market_move.h"

namespace corvane {

// Each symbol of the interval is read once across all readers: it is marked seen before its read,
// so a symbol whose read fails is not tried from a later reader. Every series that is read adds
// one move, NaN included.
double medianMoveAfter(const ChartArchives& a, const std::string& interval, int64_t fromMs) {
  std::vector<double> moves;
  std::set<std::string> seen;
  for (const ArchiveReader& r : a.Readers) {
    std::string instId, of;
    for (const auto& [file, digest] : r.manifest) {
      if (!archivedSeriesOfFile(file, &instId, &of) || of != interval) continue;
      if (!seen.insert(instId).second) continue;
      ArchivedCandles got = readArchivedCandles(a, instId, interval);
      if (!got.err.empty()) continue;
      // Dropping candles that opened before fromMs makes the hold start at the first close at or
      // after it. A series left with fewer than two candles gives NaN, which intervalMove leaves
      // out.
      std::erase_if(got.Candles, [fromMs](const Candle& c) { return c.OpenTime < fromMs; });
      moves.push_back(buyAndHoldROI(got.Candles));
    }
  }
  const IntervalMove m = intervalMove(interval, std::move(moves));
  // NaN when no series gave a move, so a median of nothing is never reported.
  return m.Symbols > 0 ? m.MedianROI : NAN;
}

}  // namespace corvane
