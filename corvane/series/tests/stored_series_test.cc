// Tests of paging with the candle store against an exchange simulated in
// memory (both endpoints, `after` and `limit`, the candles endpoint's
// horizon, the forming bar last): whatever the store holds, the series is
// the one a run without the store gets from the same exchange, its kept
// pages replay to that series without the store, and the requests are
// those the store saves.

#include "stored_series.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "answer_caps.h"
#include "candle_answer.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kBar = 60000;  // 1m
constexpr int64_t kT0 = 1700000000000 - 1700000000000 % kBar;

// The exchange's candles of one series: candle i opens at kT0 + i bars and
// its texts follow from i; the newest of `count` is still forming (its
// close and volume not final, confirm "0"). listedAt: the first candle.
struct Exchange {
  explicit Exchange(int64_t n) : count(n) {}
  int64_t count = 0;
  int64_t listedAt = 0;
  int64_t horizon = 1440;
  int64_t requests = 0;
  std::vector<std::string> asked;
};

std::vector<std::string> rowOf(const Exchange& ex, int64_t i) {
  const bool forming = i == ex.count - 1;
  const std::string price = std::to_string(100 + (i * 7919) % 1000) + "." +
                            std::to_string(i % 7) + "5";
  return {std::to_string(kT0 + i * kBar), price, price + "9", price + "1",
          forming ? price : price + "3", forming ? "7" : std::to_string(1000 + i % 37),
          "0", "0", forming ? "0" : "1"};
}

std::string answer(Exchange& ex, const PageRequest& page) {
  ex.requests++;
  ex.asked.push_back(std::string(page.endpoint == CandleEndpoint::Candles ? "c" : "h") +
                     (page.after ? std::to_string((*page.after - kT0) / kBar) : "-") + "/" +
                     std::to_string(page.limit));
  const int64_t lo = page.endpoint == CandleEndpoint::Candles
                         ? std::max(ex.listedAt, ex.count - ex.horizon)
                         : ex.listedAt;
  int64_t hi = ex.count;  // rows lo..hi-1, newest first
  if (page.after) hi = std::min(hi, std::max(lo, (*page.after - kT0 + kBar - 1) / kBar));
  std::vector<std::vector<std::string>> rows;
  for (int64_t i = hi - 1; i >= lo && static_cast<int64_t>(rows.size()) < page.limit; --i) {
    rows.push_back(rowOf(ex, i));
  }
  std::string body = R"({"code":"0","msg":"","data":[)";
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) body += ',';
    body += '[';
    for (size_t f = 0; f < rows[r].size(); ++f) body += (f ? ",\"" : "\"") + rows[r][f] + "\"";
    body += ']';
  }
  return body + "]}";
}

// One series paged from ex, with the store's help when given.
CandlesResult page(Exchange& ex, int64_t want, CandleStore* store, StoreAssist* used = nullptr) {
  PagingOptions opts;
  opts.want = want;
  opts.keepPages = true;
  CandlePaging p = startPaging(opts);
  StoreAssist a = startStoreAssist(store, "X-USDT-SWAP", "1m", want);
  const PageHook hook = storePageHook(a);
  while (!p.done) {
    const std::string body = answer(ex, p.next);
    CandleResp env;
    EXPECT_EQ(judgeCandleBody(body, &env), "");
    const PageRequest asked = p.next;
    takePage(p, env, body);
    if (hook) hook(p, asked, env);
  }
  if (used != nullptr) *used = a;
  return pagedSeries(p);
}

// The pages of a kept answer file ("corvane-pages 1\n", then each page's
// size and bytes) and the size of the largest.
size_t largestKeptPage(std::string_view file, int* pages) {
  size_t at = file.find('\n') + 1, largest = 0;
  *pages = 0;
  while (at < file.size()) {
    const size_t eol = file.find('\n', at);
    const size_t size = std::stoul(std::string(file.substr(at, eol - at)));
    largest = std::max(largest, size);
    at = eol + 1 + size;
    ++*pages;
  }
  return largest;
}

bool sameSeries(const CandlesResult& x, const CandlesResult& y) {
  if (x.err != y.err || x.candles.size() != y.candles.size()) return false;
  return x.candles.empty() ||
         std::memcmp(x.candles.data(), y.candles.data(), x.candles.size() * sizeof(Candle)) == 0;
}

struct StoreDir {
  fs::path dir;
  std::unique_ptr<CandleStore> store;
  std::vector<std::string> said;
  StoreDir() {
    char tmpl[] = "/tmp/corvane_stored_series_XXXXXX";
    dir = mkdtemp(tmpl);
    store = std::move(
        openCandleStore(dir.string(), [this](const std::string& s) { said.push_back(s); }).store);
  }
  ~StoreDir() {
    closeCandleStore(store.get());
    fs::remove_all(dir);
  }
};

// Day 1 on an empty store, then day 2 (a day of new candles later): each
// the series of a fresh run, its kept pages replaying to it, day 2 asking
// only for the pages that reach back to the store.
TEST(StoredSeries, DayOneAndDayTwoAreFreshRunsWithFewerRequests) {
  struct Case {
    int64_t want;
    int64_t dayOne;      // candles the exchange has on day 1
    int64_t newOnDayTwo;
    int64_t dayTwoRequests;  // with the store
  };
  const Case cases[] = {
      // 1,440 new 1m candles: page 1, four candles pages, the horizon's
      // short page and one history page reach the store (the pages of a
      // day, as a fresh run asks them).
      {3000, 20000, 1440, 6},
      {8760, 20000, 1440, 6},
      // A few new candles: page 1 reaches the store.
      {3000, 20000, 24, 1},
      // Fewer candles than asked for since the listing: the store knows it.
      {3000, 2000, 24, 1},
      {3000, 2000, 500, 2},
      // Deeper than a page of the store's holds: several of them.
      {25000, 30000, 1440, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("want " + std::to_string(c.want) + " day one " + std::to_string(c.dayOne) +
                 " new " + std::to_string(c.newOnDayTwo));
    StoreDir s;
    Exchange day1{c.dayOne};
    Exchange fresh1 = day1;
    const CandlesResult withStore1 = page(day1, c.want, s.store.get());
    EXPECT_TRUE(sameSeries(withStore1, page(fresh1, c.want, nullptr)));
    EXPECT_EQ(day1.requests, fresh1.requests);
    EXPECT_EQ(storedSpan(s.store.get(), "X-USDT-SWAP", "1m").listed, c.dayOne < c.want);

    Exchange day2{c.dayOne + c.newOnDayTwo};
    Exchange fresh2 = day2;
    StoreAssist a;
    const CandlesResult withStore2 = page(day2, c.want, s.store.get(), &a);
    const CandlesResult fresh = page(fresh2, c.want, nullptr);
    EXPECT_TRUE(sameSeries(withStore2, fresh));
    EXPECT_EQ(day2.requests, c.dayTwoRequests);
    EXPECT_GT(a.fromStore, 0);
    // The kept pages replay to the same series, without the store.
    EXPECT_TRUE(sameSeries(candlesFromKeptPages(withStore2.body, c.want, kCandleBodyCap), fresh));
    // The store's pages stay near a page of the exchange's in size:
    // several of them at depth.
    int pages = 0;
    EXPECT_LT(largestKeptPage(withStore2.body, &pages), kStoredPageRows * 90);
    EXPECT_EQ(pages, c.dayTwoRequests + (c.want > 20000 ? 3 : c.dayOne < c.want ? 3 : 1));
    EXPECT_TRUE(s.said.empty()) << s.said[0];

    // Day 3 on the store day 2 left, nothing new: one request.
    Exchange day3 = day2;
    day3.requests = 0;
    Exchange fresh3 = day2;
    EXPECT_TRUE(sameSeries(page(day3, c.want, s.store.get()), page(fresh3, c.want, nullptr)));
    EXPECT_EQ(day3.requests, 1);
  }
}

TEST(StoredSeries, AStoredCandleThatDiffersIsSaidAndTheSeriesDownloadedAgain) {
  StoreDir s;
  Exchange day1{5000};
  page(day1, 3000, s.store.get());
  // The store's candle 4990 altered, consistently (its check holds).
  RowsToStore altered;
  for (const auto& f : std::vector<std::string>{std::to_string(kT0 + 4990 * kBar), "1", "2",
                                                "0.5", "1.5", "10"}) {
    addField(&altered.rows, f);
  }
  endRow(&altered.rows);
  altered.openTimes.push_back(kT0 + 4990 * kBar);
  ASSERT_TRUE(writeStored(s.store.get(), "X-USDT-SWAP", "1m", altered, true, false));

  Exchange day2{5024};
  Exchange fresh2 = day2;
  const CandlesResult got = page(day2, 3000, s.store.get());
  const CandlesResult fresh = page(fresh2, 3000, nullptr);
  EXPECT_TRUE(sameSeries(got, fresh));
  EXPECT_EQ(day2.requests, fresh2.requests);
  ASSERT_EQ(s.said.size(), 1u);
  EXPECT_NE(s.said[0].find("differ from the exchange's"), std::string::npos) << s.said[0];
  // Corrected: the next day takes it from the store again.
  Exchange day3{5048};
  Exchange fresh3 = day3;
  EXPECT_TRUE(sameSeries(page(day3, 3000, s.store.get()), page(fresh3, 3000, nullptr)));
  EXPECT_EQ(day3.requests, 1);
}

TEST(StoredSeries, AStoreTooShortToFillAPageOrOutOfReachIsNotUsed) {
  // The store holds only a few candles below the pages: not enough for the
  // page they would stand in for, so the exchange is asked as without it.
  StoreDir s;
  Exchange small{5000};
  RowsToStore rows;
  for (int64_t i = 4950; i < 4990; ++i) {
    const auto texts = rowOf(small, i);
    for (size_t f = 0; f < 6; ++f) addField(&rows.rows, texts[f]);
    endRow(&rows.rows);
    rows.openTimes.push_back(kT0 + i * kBar);
  }
  ASSERT_TRUE(writeStored(s.store.get(), "X-USDT-SWAP", "1m", rows, false, false));
  Exchange day{5000};
  Exchange fresh{5000};
  EXPECT_TRUE(sameSeries(page(day, 3000, s.store.get()), page(fresh, 3000, nullptr)));
  EXPECT_EQ(day.requests, fresh.requests);
  // That run stored its candles: the next one pages only to the store.
  Exchange next{5010};
  Exchange freshNext{5010};
  EXPECT_TRUE(sameSeries(page(next, 3000, s.store.get()), page(freshNext, 3000, nullptr)));
  EXPECT_EQ(next.requests, 1);

  // A series the pages never reach back to (fewer candles wanted than
  // passed since the store's newest) starts its stretch afresh.
  Exchange later{9000};
  Exchange freshLater{9000};
  EXPECT_TRUE(sameSeries(page(later, 1000, s.store.get()), page(freshLater, 1000, nullptr)));
  const StoredSpan span = storedSpan(s.store.get(), "X-USDT-SWAP", "1m");
  EXPECT_EQ(span.newest, kT0 + 8998 * kBar);  // the forming bar is not stored
  EXPECT_EQ(span.oldest, kT0 + 8000 * kBar);
  EXPECT_TRUE(s.said.empty());
}

TEST(StoredSeries, AtMostThreeHundredCandlesTheStoreIsNotUsed) {
  StoreDir s;
  Exchange ex{5000};
  page(ex, 300, s.store.get());
  EXPECT_FALSE(storedSpan(s.store.get(), "X-USDT-SWAP", "1m").present);
}

TEST(StoredSeries, AStoredPageIsTheExchangesAnswerShape) {
  const CandleRows rows = candleRowsOf({{"1700000000000", "1.5", "2", "1", "1.75", "3e2"},
                                        {"1699999940000", "NaN", "2", "1", "1", "0"}});
  EXPECT_EQ(storedPageBody(rows),
            R"({"code":"0","msg":"","data":[["1700000000000","1.5","2","1","1.75","3e2"],)"
            R"(["1699999940000","NaN","2","1","1","0"]]})");
  EXPECT_EQ(storedPageBody(CandleRows{}), R"({"code":"0","msg":"","data":[]})");
}

}  // namespace
}  // namespace corvane
