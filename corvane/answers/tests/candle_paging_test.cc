// Tests of the paging of a candle series: the requests a series makes
// against hand-worked pages, what each page adds, the end rules, hostile
// pages, and the kept pages read back.

#include "candle_paging.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "answer_caps.h"

namespace corvane {
namespace {

// Candle k of a market opens at k minutes; its close is 100 + k.
constexpr int64_t kMinute = 60000;

std::string row(int64_t k) {
  return "[\"" + std::to_string(k * kMinute) + "\",\"1\",\"2\",\"0.5\",\"" +
         std::to_string(100 + k) + "\",\"3\"]";
}

// An answer of the candles k in [from, to), newest first.
std::string pageOf(int64_t from, int64_t to) {
  std::string rows;
  for (int64_t k = to - 1; k >= from; k--) {
    if (!rows.empty()) rows += ',';
    rows += row(k);
  }
  return R"({"code":"0","msg":"","data":[)" + rows + "]}";
}

// A listed symbol of `listed` candles (0 .. listed - 1) as the exchange
// serves it: the candles endpoint keeps the newest 1440.
std::string exchangeAnswer(int64_t listed, const PageRequest& page) {
  int64_t lo = page.endpoint == CandleEndpoint::Candles ? std::max<int64_t>(0, listed - 1440) : 0;
  int64_t hi = listed;
  if (page.after.has_value()) hi = std::max(lo, std::min(hi, *page.after / kMinute));
  return pageOf(std::max(lo, hi - page.limit), hi);
}

// A request as the test writes it: "c" or "h", after in minutes (-1: none), limit.
struct Asked {
  char endpoint;
  int64_t afterMinute;
  int64_t limit;
  bool operator==(const Asked&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Asked& a) {
  return os << a.endpoint << " after=" << a.afterMinute << " limit=" << a.limit;
}

struct Paged {
  std::vector<Asked> asked;
  CandlesResult result;
};

Paged runPaging(const PagingOptions& opts,
                const std::function<std::string(const PageRequest&)>& answer) {
  Paged out;
  CandlePaging p = startPaging(opts);
  CandleResp env;
  while (!p.done && out.asked.size() < 10000) {
    out.asked.push_back({p.next.endpoint == CandleEndpoint::Candles ? 'c' : 'h',
                         p.next.after.has_value() ? *p.next.after / kMinute : -1, p.next.limit});
    const std::string body = answer(p.next);
    EXPECT_EQ(judgeCandleBody(body, &env), "");
    takePage(p, env, body);
  }
  out.result = pagedSeries(p);
  return out;
}

PagingOptions wanting(int64_t want, std::optional<int64_t> stopAt = std::nullopt,
                      bool keepPages = false) {
  PagingOptions opts;
  opts.want = want;
  opts.stopAt = stopAt;
  opts.keepPages = keepPages;
  return opts;
}

PageRequest firstPage(int64_t limit) {
  PageRequest page;
  page.limit = limit;
  return page;
}

int64_t firstMinute(const CandlesResult& r) { return r.candles.front().OpenTime / kMinute; }
int64_t lastMinute(const CandlesResult& r) { return r.candles.back().OpenTime / kMinute; }

TEST(CandlePaging, RequestSequencesAgainstHandWorkedPages) {
  struct Case {
    const char* name;
    int64_t want;
    int64_t listed;
    std::vector<Asked> asked;
    size_t candles;
    int64_t first;
  };
  const Case cases[] = {
      // Today's single request; every row is kept.
      {"default", 300, 2000, {{'c', -1, 300}}, 300, 1700},
      {"fewer than 300: one request of that limit", 120, 2000, {{'c', -1, 120}}, 120, 1880},
      // 300 + 4 x 300 reach 1,440 within the horizon: no history page.
      {"exactly the horizon",
       1440,
       2000,
       {{'c', -1, 300}, {'c', 1700, 300}, {'c', 1400, 300}, {'c', 1100, 300}, {'c', 800, 240}},
       1440,
       560},
      // The fifth page brings the 240 rows left within the horizon, fewer
      // than its 300: the history endpoint gives the last 60.
      {"past the horizon",
       1500,
       2000,
       {{'c', -1, 300},
        {'c', 1700, 300},
        {'c', 1400, 300},
        {'c', 1100, 300},
        {'c', 800, 300},
        {'h', 560, 60}},
       1500,
       500},
      // Listed 350 candles ago: a short candles page, then an empty history page.
      {"young symbol", 1500, 350, {{'c', -1, 300}, {'c', 50, 300}, {'h', 0, 100}}, 350, 0},
      // Fewer than 300 on page 1: nothing older exists.
      {"younger than a page", 1500, 200, {{'c', -1, 300}}, 200, 0},
      // Exactly the horizon listed: the candles endpoint's fifth page is
      // short (240 of 300), the history page empty.
      {"listed as long as the horizon",
       3000,
       1440,
       {{'c', -1, 300},
        {'c', 1140, 300},
        {'c', 840, 300},
        {'c', 540, 300},
        {'c', 240, 300},
        {'h', 0, 100}},
       1440,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Paged got = runPaging(wanting(c.want),
                          [&c](const PageRequest& page) { return exchangeAnswer(c.listed, page); });
    EXPECT_EQ(got.asked, c.asked);
    EXPECT_EQ(got.result.err, "");
    ASSERT_EQ(got.result.candles.size(), c.candles);
    EXPECT_EQ(firstMinute(got.result), c.first);
    EXPECT_EQ(lastMinute(got.result), c.listed - 1);
  }
}

TEST(CandlePaging, OnlyUsableRowsOlderThanTheOldestHeldAreKept) {
  // Page 2 repeats 100 rows of page 1, has one row newer than any and one
  // whose close is not a number: 199 rows older than page 1 of its 301.
  const std::string bad = R"(["1000000","1","2","0.5","x","3"])";
  Paged got = runPaging(wanting(500), [&](const PageRequest& page) {
    if (!page.after.has_value()) return pageOf(1700, 2000);
    if (*page.after == 1700 * kMinute) {
      std::string body = pageOf(1501, 1800);
      return body.replace(body.find('[') + 1, 0, row(5000) + "," + bad + ",");
    }
    return exchangeAnswer(2000, page);
  });
  const std::vector<Asked> asked = {{'c', -1, 300}, {'c', 1700, 200}, {'c', 1501, 1}};
  EXPECT_EQ(got.asked, asked);
  ASSERT_EQ(got.result.candles.size(), 500u);
  EXPECT_EQ(firstMinute(got.result), 1500);
  EXPECT_EQ(lastMinute(got.result), 1999);
}

TEST(CandlePaging, EndRules) {
  // Each case: the pages served in turn (the last repeats) and the requests.
  struct Case {
    const char* name;
    std::vector<std::string> pages;
    std::vector<Asked> asked;
    std::string err;
    size_t candles;
  };
  const std::string page1 = pageOf(1700, 2000);
  const Case cases[] = {
      {"page 1 without a usable row", {R"({"code":"0","msg":"","data":[["a","1","1","1","1","1"]]})"},
       {{'c', -1, 300}}, "candles too few: 0", 0},
      {"a full page that brings nothing older", {page1, page1}, {{'c', -1, 300}, {'c', 1700, 300}}, "",
       300},
      {"an empty candles page moves on to history, an empty history page ends",
       {page1, pageOf(0, 0)},
       {{'c', -1, 300}, {'c', 1700, 300}, {'h', 1700, 100}}, "", 300},
      {"a history page of rows no older ends",
       {page1, pageOf(1600, 1700), pageOf(1700, 1800)},
       {{'c', -1, 300}, {'c', 1700, 300}, {'h', 1600, 100}}, "", 400},
      // A page longer than its limit: every older row is kept, the newest
      // 1,000 are the series.
      {"a page longer than its limit", {page1, pageOf(0, 1700)}, {{'c', -1, 300}, {'c', 1700, 300}},
       "", 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t served = 0;
    Paged got = runPaging(wanting(1000), [&](const PageRequest&) {
      return c.pages[std::min(served++, c.pages.size() - 1)];
    });
    EXPECT_EQ(got.asked, c.asked);
    EXPECT_EQ(got.result.err, c.err);
    EXPECT_EQ(got.result.candles.size(), c.candles);
  }
}

TEST(CandlePaging, AHorizonThatNeverEndsStopsAtTheCandlesWanted) {
  // Every page, whatever it is asked, brings one row older than the last.
  int64_t next = 1000000;
  Paged got = runPaging(wanting(800), [&](const PageRequest& page) {
    if (!page.after.has_value()) return pageOf(next - 300, next);
    next = *page.after / kMinute;
    std::string body = pageOf(next - 1, next);
    // As many rows as asked, the rest of them newer than `after`.
    return body.replace(body.find('[') + 1, 0, [&] {
      std::string more;
      for (int64_t i = 1; i < page.limit; i++) more += row(next + i) + ",";
      return more;
    }());
  });
  EXPECT_EQ(got.asked.size(), 800u - 300u + 1u);
  EXPECT_EQ(got.result.candles.size(), 800u);
}

TEST(CandlePaging, StopsPagingBackAtTheCallersStopTime) {
  Paged got = runPaging(wanting(1500, 1450 * kMinute),
                        [](const PageRequest& page) { return exchangeAnswer(2000, page); });
  const std::vector<Asked> asked = {{'c', -1, 300}, {'c', 1700, 300}};
  EXPECT_EQ(got.asked, asked);
  EXPECT_EQ(got.result.candles.size(), 600u);
}

TEST(CandlePaging, KeptPagesReadBackToTheSameSeries) {
  for (int64_t want : {120, 300, 1500}) {
    SCOPED_TRACE(want);
    CandlePaging p = startPaging(wanting(want, std::nullopt, true));
    CandleResp env;
    while (!p.done) {
      const std::string body = exchangeAnswer(2000, p.next);
      ASSERT_EQ(judgeCandleBody(body, &env), "");
      takePage(p, env, body);
    }
    CandlesResult live = pagedSeries(p);
    CandlesResult again = candlesFromKeptPages(live.body, want, kCandleBodyCap);
    EXPECT_EQ(again.err, "");
    ASSERT_EQ(again.candles.size(), live.candles.size());
    for (size_t i = 0; i < live.candles.size(); i++) {
      EXPECT_EQ(again.candles[i].OpenTime, live.candles[i].OpenTime);
      EXPECT_EQ(again.candles[i].Close, live.candles[i].Close);
    }
    if (want <= 300) {
      EXPECT_EQ(live.body, exchangeAnswer(2000, firstPage(want)));
    }
  }
}

TEST(CandlePaging, KeptPagesThatDoNotMatchAreRefused) {
  const std::string p1 = pageOf(1700, 2000);
  const std::string p2 = pageOf(1400, 1700);
  const std::string p3 = pageOf(1300, 1400);
  struct Case {
    std::string file;
    std::string err;
  };
  const Case cases[] = {
      {p1, "kept pages: not a file of pages"},
      {encodePages({p1}), "kept pages: page 2 is missing"},
      {encodePages({p1, p2, p3, p3}), "kept pages: more pages than the series takes"},
      {encodePages({p1, R"({"code":"1","msg":"m","data":[]})"}), "okx code=1 msg=m"},
      {encodePages({p1}) + "99\nshort", "kept pages: page 2 is missing"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(candlesFromKeptPages(c.file, 400, kCandleBodyCap).err, c.err);
  }
  EXPECT_EQ(candlesFromKeptPages(encodePages({p1, p2}), 400, 100).err, kBodyTooLarge);
  EXPECT_EQ(candlesFromKeptPages(encodePages({p1, p2}), 400, kCandleBodyCap).candles.size(), 400u);
}

TEST(CandlePaging, PagePathsAndQueries) {
  EXPECT_EQ(pagePathAndQuery("BTC-USDT-SWAP", "1H", firstPage(300)),
            "/api/v5/market/candles?instId=BTC-USDT-SWAP&bar=1H&limit=300");
  PageRequest history;
  history.endpoint = CandleEndpoint::History;
  history.after = 1700000000000;
  history.limit = 60;
  EXPECT_EQ(pagePathAndQuery("A", "3m", history),
            "/api/v5/market/history-candles?instId=A&bar=3m&after=1700000000000&limit=60");
}

}  // namespace
}  // namespace corvane
