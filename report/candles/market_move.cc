// The market over the window of a run. See market_move.h.

#include "market_move.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "answer_caps.h"
#include "candle_answer.h"
#include "candle_paging.h"
#include "costs.h"

namespace corvane {

namespace {

// Takes a hex digit of either case. Any other character gives -1, which decodeComponent treats as
// a malformed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A name component of an archive file, %XX escapes undone; false for a text
// no encoding gives (an id cut and hashed, a second occurrence).
bool decodeComponent(std::string_view s, std::string* out) {
  out->clear();
  if (s == "%") return true;  // the empty id
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      // An escape needs two more characters: "%4" at the end of the text gives false.
      if (i + 2 >= s.size()) return false;
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      *out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (s[i] == '+' || s[i] == '~' || s[i] == '/') {
      return false;
    } else {
      *out += s[i];
    }
  }
  return true;
}

// The instrument id and interval of a series body's file in the manifest
// ("series/BTC-USDT-SWAP.1h.json.gz"); false for any other file.
bool seriesOfFile(const std::string& file, std::string* instId, std::string* interval) {
  static const std::string prefix = "series/", suffix = ".json.gz";
  // The name must be longer than the prefix and suffix together, so the stem between them is never
  // empty.
  if (file.size() <= prefix.size() + suffix.size() || !file.starts_with(prefix) ||
      !file.ends_with(suffix)) {
    return false;
  }
  const std::string_view stem(file.data() + prefix.size(),
                              file.size() - prefix.size() - suffix.size());
  // The last dot splits the id from the interval. "series/BTC-USDT-SWAP.1h.json.gz" gives the stem
  // "BTC-USDT-SWAP.1h", the id "BTC-USDT-SWAP" and the interval "1h". A dot at 0 would leave no id
  // text, since the empty id is written as "%".
  const size_t dot = stem.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return decodeComponent(stem.substr(0, dot), instId) &&
         decodeComponent(stem.substr(dot + 1), interval) && !interval->empty();
}

}  // namespace

double buyAndHoldROI(const std::vector<Candle>& candles) {
  // The negated test also rejects a NaN first close.
  if (candles.size() < 2 || !(candles.front().Close > 0)) return NAN;
  // Closes 100 then 110 give (1.1 − 1) × 100 = 10 points, times the leverage.
  return (candles.back().Close / candles.front().Close - 1) * 100 * kSweepLeverage;
}

IntervalMove intervalMove(std::string interval, std::vector<double> moves) {
  IntervalMove m;
  m.Interval = std::move(interval);
  // NaN moves, from series of fewer than two candles, are dropped before counting, so Symbols and
  // Rose count only finite moves.
  std::erase_if(moves, [](double v) { return !std::isfinite(v); });
  if (moves.empty()) return m;
  std::sort(moves.begin(), moves.end());
  const size_t n = moves.size();
  m.Symbols = static_cast<int64_t>(n);
  m.Rose = static_cast<int64_t>(std::count_if(moves.begin(), moves.end(),
                                              [](double v) { return v > 0; }));
  // Sorted {-2, 1, 3, 8} gives (1 + 3) / 2 = 2, and {-2, 1, 3} gives 1.
  m.MedianROI = n % 2 == 1 ? moves[n / 2] : (moves[n / 2 - 1] + moves[n / 2]) / 2;
  return m;
}

MarketMoves marketMoves(const ChartArchives& a) {
  MarketMoves out;
  std::map<std::string, std::vector<double>> byInterval;
  // This is shared across readers, so a series listed in more than one archive is read only from
  // the first reader that lists it.
  std::set<std::pair<std::string, std::string>> seen;
  for (const ArchiveReader& r : a.Readers) {
    std::string instId, interval;
    for (const auto& [file, digest] : r.manifest) {
      if (!seriesOfFile(file, &instId, &interval)) continue;
      if (!seen.emplace(instId, interval).second) continue;
      const SeriesKey key{instId, interval, 1};
      const ArchivedSeries s = readSeries(r, key);
      if (!s.err.empty() || !s.error.empty() || s.bodyTooLarge) {
        out.Unread++;
        continue;
      }
      const CandlesResult got = candlesFromKeptPages(s.body, r.run.candles, kCandleBodyCap);
      if (!got.err.empty()) {
        out.Unread++;
        continue;
      }
      // A NaN move is still pushed here. intervalMove drops it, so that series counts neither in
      // Symbols nor in Unread.
      byInterval[interval].push_back(buyAndHoldROI(got.candles));
    }
  }
  // std::map goes through intervals in text order, so "15m" comes before "1h".
  for (auto& [interval, moves] : byInterval) {
    out.Intervals.push_back(intervalMove(interval, std::move(moves)));
  }
  return out;
}

}  // namespace corvane
