// A series paged with the candle store's help: see stored_series.h.

#include "stored_series.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

namespace corvane {

namespace {

// Notes the rows of an exchange's page that the paging kept: every usable
// row of page 1, the usable rows older than `after` of a later page.
void noteRows(StoreAssist& a, const PageRequest& asked, const CandleRows& rows) {
  std::string_view fields[9];
  for (size_t i = 0; i < rowCount(rows); ++i) {
    const size_t n = firstFields(rows, i, fields, 9);
    if (n < 6) continue;
    const ParsedCandle c = parseCandleFields(std::span<const std::string_view>(fields, 6));
    if (!c.ok || (asked.after.has_value() && c.candle.OpenTime >= *asked.after)) continue;
    for (size_t f = 0; f < 6; ++f) addField(&a.exchangeRows, fields[f]);
    endRow(&a.exchangeRows);
    a.exchangeTimes.push_back(c.candle.OpenTime);
    a.closed.push_back(n >= 9 && fields[8] == "1" ? 1 : 0);
    a.fromExchange++;
  }
}

bool sameCandle(const Candle& x, const Candle& y) {
  return x.OpenTime == y.OpenTime && std::memcmp(&x.Open, &y.Open, sizeof(double)) == 0 &&
         std::memcmp(&x.High, &y.High, sizeof(double)) == 0 &&
         std::memcmp(&x.Low, &y.Low, sizeof(double)) == 0 &&
         std::memcmp(&x.Close, &y.Close, sizeof(double)) == 0 &&
         std::memcmp(&x.Volume, &y.Volume, sizeof(double)) == 0;
}

Candle candleOfRow(const CandleRows& rows, size_t i) {
  std::string_view fields[6];
  firstFields(rows, i, fields, 6);
  return parseCandleFields(fields).candle;
}

// The open time of the first candle in which the exchange's rows from lo to
// hi (inclusive) and the store's disagree, or nothing when they agree.
std::optional<int64_t> disagreement(StoreAssist& a, int64_t lo, int64_t hi, bool* readOk) {
  *readOk = true;
  StoredRows stored = readStored(a.store, a.inst, a.bar, lo, hi + 1, INT64_MAX);
  if (!stored.ok) {
    *readOk = false;
    return std::nullopt;
  }
  std::map<int64_t, Candle> fromExchange;
  for (size_t i = 0; i < a.exchangeTimes.size(); ++i) {
    const int64_t t = a.exchangeTimes[i];
    if (t < lo || t > hi) continue;
    if (!fromExchange.emplace(t, candleOfRow(a.exchangeRows, i)).second) return t;  // twice
  }
  for (size_t i = 0; i < rowCount(stored.rows); ++i) {
    const int64_t t = stored.openTimes[i];
    const auto it = fromExchange.find(t);
    if (it == fromExchange.end() || !sameCandle(it->second, candleOfRow(stored.rows, i))) return t;
    fromExchange.erase(it);
  }
  if (!fromExchange.empty()) return fromExchange.begin()->first;
  return std::nullopt;
}

void appendJSONString(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  *out += '"';
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      *out += '\\';
      *out += c;
    } else if (u < 0x20) {
      *out += "\\u00";
      *out += kHex[u >> 4];
      *out += kHex[u & 15];
    } else {
      *out += c;
    }
  }
  *out += '"';
}

// Rows from to to - 1 of rows.
CandleRows rowsBetween(const CandleRows& rows, size_t from, size_t to) {
  if (from == 0 && to == rowCount(rows)) return rows;
  CandleRows out;
  std::string_view fields[6];
  for (size_t i = from; i < to; ++i) {
    const size_t n = firstFields(rows, i, fields, 6);
    for (size_t f = 0; f < n; ++f) addField(&out, fields[f]);
    endRow(&out);
  }
  return out;
}

// Takes a page of stored rows as the answer to the paging's next request.
void takeStoredPage(CandlePaging& p, const CandleRows& rows) {
  CandleResp env;
  env.Code = "0";
  env.Data = rows;
  takePage(p, env, storedPageBody(rows));
}

}  // namespace

void countStoredCandles(RunFigures* figures, const StoreAssist& a) {
  if (figures == nullptr || a.store == nullptr) return;
  figures->candlesFromStore += a.fromStore;
  figures->candlesFromExchange += a.fromExchange;
}

std::string storedPageBody(const CandleRows& rows) {
  std::string body = R"({"code":"0","msg":"","data":[)";
  std::string_view fields[6];
  for (size_t i = 0; i < rowCount(rows); ++i) {
    const size_t n = firstFields(rows, i, fields, 6);
    if (i > 0) body += ',';
    body += '[';
    for (size_t f = 0; f < n; ++f) {
      if (f > 0) body += ',';
      appendJSONString(&body, fields[f]);
    }
    body += ']';
  }
  body += "]}";
  return body;
}

StoreAssist startStoreAssist(CandleStore* store, std::string_view inst, std::string_view bar,
                             int64_t want) {
  StoreAssist a;
  if (store == nullptr || want <= kDefaultCandles) return a;
  a.store = store;
  a.inst = inst;
  a.bar = bar;
  a.span = storedSpan(store, inst, bar);
  a.settled = !a.span.present;
  return a;
}

void afterExchangePage(StoreAssist& a, CandlePaging& p, const PageRequest& asked,
                       const CandleResp& env) {
  if (a.store == nullptr) return;
  noteRows(a, asked, env.Data);
  if (a.settled || p.done || !p.err.empty() || p.held.empty() || p.oldest > a.span.newest) return;
  a.settled = true;  // the pages reached the stored stretch

  // Where they overlap, the pages and the store must agree candle for candle.
  const int64_t lo = std::max(p.oldest, a.span.oldest);
  bool readOk = true;
  const std::optional<int64_t> differs = disagreement(a, lo, a.span.newest, &readOk);
  if (!readOk) return;  // damaged: said and forgotten by the store
  if (differs.has_value()) {
    storeSay(a.store, "store " + a.store->dir + ": " + a.inst + " " + a.bar + " at " +
                          std::to_string(*differs) +
                          ": the stored candles differ from the exchange's; the series is "
                          "downloaded again");
    forgetStored(a.store, a.inst, a.bar);
    return;
  }
  a.joined = true;
  if (p.oldest <= a.span.oldest) return;  // nothing older in the store

  const int64_t need = p.opts.want - static_cast<int64_t>(p.held.size());
  StoredRows older = readStored(a.store, a.inst, a.bar, INT64_MIN, p.oldest, need);
  if (!older.ok) {
    a.joined = false;
    return;
  }
  const auto count = static_cast<int64_t>(older.openTimes.size());
  const bool exhausted = count < need;
  const bool listedEnd = exhausted && a.span.listed;
  // Fewer rows than the page asks for would end the paging as a short page
  // of the exchange's does: only right when the store knows the listing.
  if (count < p.next.limit && !listedEnd) return;
  // Pages of at most about kStoredPageRows rows each (every one but the
  // last at least a full page), so that each stays within the size a
  // replay reads a page to.
  size_t from = 0;
  const size_t total = rowCount(older.rows);
  while (from < total && !p.done) {
    size_t to = std::min(total, from + kStoredPageRows);
    if (total - to < static_cast<size_t>(kCandlesPageLimit)) to = total;
    takeStoredPage(p, rowsBetween(older.rows, from, to));
    from = to;
  }
  a.fromStore += count;
  if (listedEnd) {
    a.storeListed = true;
    for (int i = 0; i < 2 && !p.done; ++i) takeStoredPage(p, CandleRows{});
  }
}

PageHook storePageHook(StoreAssist& a) {
  if (a.store == nullptr) return nullptr;
  return [&a](CandlePaging& p, const PageRequest& asked, const CandleResp& env) {
    afterExchangePage(a, p, asked, env);
    if (p.done) keepInStore(a, p);
  };
}

void keepInStore(StoreAssist& a, const CandlePaging& p) {
  if (a.store == nullptr || !p.err.empty()) return;
  // The closed rows older than any row still forming, once each.
  int64_t forming = INT64_MAX;
  for (size_t i = 0; i < a.exchangeTimes.size(); ++i) {
    if (a.closed[i] == 0) forming = std::min(forming, a.exchangeTimes[i]);
  }
  RowsToStore rows;
  std::string_view fields[6];
  for (size_t i = 0; i < a.exchangeTimes.size(); ++i) {
    if (a.closed[i] == 0 || a.exchangeTimes[i] >= forming) continue;
    firstFields(a.exchangeRows, i, fields, 6);
    for (const auto& f : fields) addField(&rows.rows, f);
    endRow(&rows.rows);
    rows.openTimes.push_back(a.exchangeTimes[i]);
  }
  if (rows.openTimes.empty()) return;
  std::vector<int64_t> times = rows.openTimes;
  std::sort(times.begin(), times.end());
  if (std::adjacent_find(times.begin(), times.end()) != times.end()) return;  // a time twice
  const bool listed =
      a.storeListed || static_cast<int64_t>(p.held.size()) < p.opts.want;
  writeStored(a.store, a.inst, a.bar, rows, a.joined, listed, a.span.oldest);
}

}  // namespace corvane
