// Tests of the backtester: interval profiles, entry rules, position
// management and exits, the bookkeeping of closed trades, and whole runs of
// simulate on candle series built so that a position opens on a chosen bar.
// Expected values are worked out by hand from the trading rules.

#include "backtest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "backtest_internal.h"
#include "indicators.h"

namespace corvane {
namespace {

constexpr int64_t kMinute = 60000;
constexpr int64_t kHour = 3600000;
constexpr int64_t kStartTime = 1700000000000;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

const double kThresholds[] = {0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.4, 0.5};

uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

// ---------------------------------------------------------------------------
// Candle series.

Candle makeBar(int64_t time, double high, double low, double close) {
  Candle k;
  k.OpenTime = time;
  k.Open = close;
  k.High = high;
  k.Low = low;
  k.Close = close;
  k.Volume = 1;
  return k;
}

void addBar(std::vector<Candle>& c, double high, double low, double close) {
  const int64_t spacing = c[1].OpenTime - c[0].OpenTime;
  c.push_back(makeBar(c.back().OpenTime + spacing, high, low, close));
}

void addFlat(std::vector<Candle>& c, int count, double price) {
  for (int i = 0; i < count; ++i) addBar(c, price, price, price);
}

// Bars 0 to `entryBar` of a series on which every long strategy enters on
// `entryBar` at a close of 100, and on no earlier bar: flat closes (RSI 100),
// then 40 bars falling 0.02 a bar (RSI 0, histogram below 0, EMA20 within
// 0.5% of EMA50), then a jump of 0.15 that turns the histogram positive with
// the RSI near 38 and a confidence near 0.35. `shortEntryAt` is the mirror
// image for the short. `entryBar` must be at least 50 for these defaults.
std::vector<Candle> entryAt(int64_t entryBar, bool forShort, int64_t spacing, int64_t run = 40,
                            double jump = 0.15) {
  const double step = 0.02;
  const double start = forShort ? 100 + jump - run * step : 100 - jump + run * step;
  std::vector<Candle> c;
  for (int64_t i = 0; i < entryBar; ++i) {
    const int64_t j = i - (entryBar - run) + 1;  // bars into the run
    double close = start;
    if (j > 0) close = forShort ? start + j * step : start - j * step;
    c.push_back(makeBar(kStartTime + i * spacing, close, close, close));
  }
  c.push_back(makeBar(kStartTime + entryBar * spacing, 100, 100, 100));
  return c;
}

std::vector<Candle> longEntryAt(int64_t entryBar, int64_t spacing = kHour) {
  return entryAt(entryBar, false, spacing);
}

std::vector<Candle> shortEntryAt(int64_t entryBar, int64_t spacing = kHour) {
  return entryAt(entryBar, true, spacing);
}

std::vector<Candle> randomWalk(int n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<Candle> c;
  double price = 50;
  for (int i = 0; i < n; ++i) {
    const double open = price;
    price = price * (1 + 0.012 * u(rng));
    const double high = std::max(open, price) * (1 + 0.004 * (u(rng) + 1));
    const double low = std::min(open, price) * (1 - 0.004 * (u(rng) + 1));
    Candle k = makeBar(kStartTime + i * kHour, high, low, price);
    k.Open = open;
    c.push_back(k);
  }
  return c;
}

void expectZeroResult(const SimResult& r) {
  EXPECT_EQ(r.metrics.Trades, 0);
  EXPECT_EQ(r.metrics.Wins, 0);
  EXPECT_EQ(r.metrics.Losses, 0);
  EXPECT_EQ(r.metrics.WinRate, 0);
  EXPECT_EQ(r.metrics.RealizedROI, 0);
  EXPECT_EQ(r.metrics.MaxDrawdown, 0);
  EXPECT_TRUE(r.trades.empty());
}

void expectSameTrade(const Trade& a, const Trade& b) {
  EXPECT_EQ(a.Side, b.Side);
  EXPECT_EQ(a.EntryTime, b.EntryTime);
  EXPECT_EQ(a.ExitTime, b.ExitTime);
  EXPECT_EQ(a.EntryIndex, b.EntryIndex);
  EXPECT_EQ(a.ExitIndex, b.ExitIndex);
  EXPECT_EQ(a.HoldBars, b.HoldBars);
  EXPECT_EQ(bits(a.EntryPrice), bits(b.EntryPrice));
  EXPECT_EQ(bits(a.ExitPrice), bits(b.ExitPrice));
  EXPECT_EQ(bits(a.EntryRSI), bits(b.EntryRSI));
  EXPECT_EQ(bits(a.EntryHist), bits(b.EntryHist));
  EXPECT_EQ(bits(a.EntrySlope), bits(b.EntrySlope));
  EXPECT_EQ(bits(a.Confidence), bits(b.Confidence));
  EXPECT_EQ(bits(a.MFE), bits(b.MFE));
  EXPECT_EQ(bits(a.MAE), bits(b.MAE));
  EXPECT_EQ(bits(a.RealizedROI), bits(b.RealizedROI));
  EXPECT_EQ(a.TPHits, b.TPHits);
  EXPECT_EQ(a.ExitReason, b.ExitReason);
}

void expectSameResult(const SimResult& a, const SimResult& b) {
  EXPECT_EQ(a.metrics.Trades, b.metrics.Trades);
  EXPECT_EQ(a.metrics.Wins, b.metrics.Wins);
  EXPECT_EQ(a.metrics.Losses, b.metrics.Losses);
  EXPECT_EQ(bits(a.metrics.WinRate), bits(b.metrics.WinRate));
  EXPECT_EQ(bits(a.metrics.RealizedROI), bits(b.metrics.RealizedROI));
  EXPECT_EQ(bits(a.metrics.MaxDrawdown), bits(b.metrics.MaxDrawdown));
  ASSERT_EQ(a.trades.size(), b.trades.size());
  for (size_t i = 0; i < a.trades.size(); ++i) expectSameTrade(a.trades[i], b.trades[i]);
}

// ---------------------------------------------------------------------------
// Interval profiles.

std::vector<Candle> twoBars(int64_t spacing) {
  return {makeBar(kStartTime, 1, 1, 1), makeBar(kStartTime + spacing, 1, 1, 1)};
}

TEST(BacktestProfiles, DetectInterval) {
  const struct {
    int64_t spacing;
    const char* label;
  } cases[] = {
      {60000, "1m"},    {180000, "3m"},  {300000, "5m"},      {900000, "15m"},
      {1800000, "30m"}, {3600000, "1h"}, {7200000, "2h"},     {120000, ""},
      {60001, ""},      {0, ""},         {-3600000, ""},      {86400000, ""},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(detectInterval(twoBars(tc.spacing)), tc.label) << tc.spacing;
  }
  // Only the first two candles count.
  std::vector<Candle> c = twoBars(kMinute);
  c.push_back(makeBar(kStartTime + 10 * kHour, 1, 1, 1));
  EXPECT_EQ(detectInterval(c), "1m");
  EXPECT_EQ(detectInterval(std::vector<Candle>{makeBar(kStartTime, 1, 1, 1)}), "");
  EXPECT_EQ(detectInterval(std::vector<Candle>{}), "");
}

TEST(BacktestProfiles, RefinedLongRunsOnThreeCombinationsOnly) {
  const char* labels[] = {"1m", "3m", "5m", "15m", "30m", "1h", "2h", "", "4h", "1H"};
  int allowed = 0;
  for (const char* label : labels) {
    for (double th : kThresholds) {
      const std::string l = label;
      const bool want = (l == "3m" && th == 0.1) || (l == "5m" && th == 0.25) ||
                        (l == "1h" && th == 0.1);
      EXPECT_EQ(allowStrategy1Refined(label, th), want) << label << " " << th;
      allowed += allowStrategy1Refined(label, th);
    }
  }
  EXPECT_EQ(allowed, 3);

  EXPECT_TRUE(allowStrategy1Refined("1h", 0.1 + 0.9e-9));
  EXPECT_TRUE(allowStrategy1Refined("5m", 0.25 - 0.9e-9));
  EXPECT_FALSE(allowStrategy1Refined("1h", 0.1 + 1.1e-9));
  EXPECT_FALSE(allowStrategy1Refined("3m", 0.1 - 1.1e-9));
  EXPECT_FALSE(allowStrategy1Refined("1h", kNaN));

  ThresholdTarget t = refinedThreshold("5m");
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(t.target, 0.25);
  t = refinedThreshold("15m");
  EXPECT_FALSE(t.ok);
  EXPECT_EQ(t.target, 0);
}

TEST(BacktestProfiles, StopAndBreakEvenByLabel) {
  const struct {
    const char* label;
    double stop, arm, floor;
  } cases[] = {
      {"1m", 7.5, 2.5, 0.2}, {"3m", 8, 3.8, 0.4},   {"5m", 8, 3.4, 0.3},
      {"15m", 9, 4.5, 0.5},  {"30m", 8.5, 4.5, 0.6}, {"1h", 9, 5, 0.8},
      {"2h", 9, 5, 0.8},     {"", 9, 4.5, 0.5},      {"1H", 9, 4.5, 0.5},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(refinedStop(tc.label), tc.stop) << tc.label;
    const BreakEven be = refinedBreakEven(tc.label);
    EXPECT_EQ(be.arm, tc.arm) << tc.label;
    EXPECT_EQ(be.floor, tc.floor) << tc.label;
  }
}

TEST(BacktestProfiles, DeriveMaxHoldBars) {
  const struct {
    int64_t spacing;
    const char* label;
    int64_t want;
  } cases[] = {
      {3600000, "1h", 72},  {180000, "3m", 360},   {300000, "5m", 216},
      {60000, "1m", 480},   {900000, "15m", 96},   {1800000, "30m", 96},
      {7200000, "2h", 36},  {120000, "", 720},     {7200000, "1m", 12},  // 4 bars, raised to 12
      {7000000, "1h", 37},  // 259200000 / 7000000 = 37.03, truncated
      {0, "1h", 0},         {-60000, "1m", 0},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(deriveMaxHoldBars(twoBars(tc.spacing), tc.label), tc.want)
        << tc.label << " at " << tc.spacing;
  }
  EXPECT_EQ(deriveMaxHoldBars(std::vector<Candle>{makeBar(kStartTime, 1, 1, 1)}, "1h"), 0);
}

TEST(BacktestProfiles, SpacingOfExtremeOpeningTimesWrapsAround) {
  // The exchange may send any int64 opening time. The spacing is the 64-bit
  // two's-complement difference, as machine arithmetic gives it.
  const int64_t lo = std::numeric_limits<int64_t>::min();
  const int64_t hi = std::numeric_limits<int64_t>::max();
  const struct {
    int64_t first, second;
    const char* label;  // what detectInterval gives
    int64_t holdBars1m;  // deriveMaxHoldBars under label "1m" (8 hours)
  } cases[] = {
      {lo, hi, "", 0},                     // 2^64 - 1 wraps to -1
      {lo, 0, "", 0},                      // 2^63 wraps to the lowest int64
      {lo, 1796083200000, "", 0},          // negative after wrapping
      {hi, lo, "", 28800000},              // -(2^64 - 1) wraps to 1 ms
      {hi - 29999, lo + 30000, "1m", 480},  // wraps to exactly 60000
      {lo, lo + 3600000, "1h", 12},        // no wrap: 8 bars, raised to 12
      {hi - 60000, hi, "1m", 480},
  };
  for (const auto& tc : cases) {
    const std::vector<Candle> c = {makeBar(tc.first, 1, 1, 1), makeBar(tc.second, 1, 1, 1)};
    EXPECT_EQ(detectInterval(c), tc.label) << tc.first << " " << tc.second;
    EXPECT_EQ(deriveMaxHoldBars(c, "1m"), tc.holdBars1m) << tc.first << " " << tc.second;
  }
}

// ---------------------------------------------------------------------------
// Entry rules.

TEST(BacktestEntry, Clamp) {
  EXPECT_EQ(clamp(-0.5, 0, 1), 0);
  EXPECT_EQ(clamp(1.5, 0, 1), 1);
  EXPECT_EQ(clamp(0.25, 0, 1), 0.25);
  EXPECT_EQ(clamp(kInf, 0, 1), 1);
  EXPECT_TRUE(std::isnan(clamp(kNaN, 0, 1)));
}

TEST(BacktestEntry, Confidence) {
  // rcomp (40 - 30) / 20 = 0.5, hcomp 0.5 / 100 = 0.005, scomp 1, mc 1.
  const double want = ((0.45 * 0.5 + 0.25 * 0.005) + 0.2 * 1.0) + 0.1 * 1.0;
  EXPECT_EQ(entryConfidence(false, 30, 0.5, -0.5, 100), want);
  EXPECT_NEAR(want, 0.52625, 1e-15);
  EXPECT_EQ(entryConfidence(true, 70, -0.5, 0.5, 100), want);

  // The grouping matters: ((a + b) + c) + d is the double nearest 0.5255,
  // a + (b + (c + d)) is not. rcomp 0.5, hcomp 0.02 / 10, scomp 1, mc 1.
  const double grouped = ((0.45 * 0.5 + 0.25 * 0.002) + 0.2 * 1.0) + 0.1 * 1.0;
  ASSERT_NE(grouped, 0.45 * 0.5 + (0.25 * 0.002 + (0.2 * 1.0 + 0.1 * 1.0)));
  EXPECT_EQ(grouped, 0.5255);
  EXPECT_EQ(entryConfidence(false, 30, 0.02, 0, 10), 0.5255);

  // Wrong side of every component: only hcomp remains.
  EXPECT_EQ(entryConfidence(false, 70, -0.5, 0.5, 100), 0.25 * 0.005);
  EXPECT_EQ(entryConfidence(true, 30, 0.5, -0.5, 100), 0.25 * 0.005);

  // A close below 1 divides by 1: hcomp 0.0002, scomp about 0.1, mc 1.
  EXPECT_NEAR(entryConfidence(false, 50, 0.0002, 0.0001, 0.5), 0.00005 + 0.02 + 0.1, 1e-12);
  // Every component capped at 1.
  EXPECT_NEAR(entryConfidence(false, 0, 500, -500, 100), 1.0, 1e-12);
  EXPECT_NEAR(entryConfidence(true, 100, -500, 500, 100), 1.0, 1e-12);
}

TEST(BacktestEntry, RulesAtTheirBoundaries) {
  const StrategyClass baseline = classifyStrategy("strategy1_baseline");
  const StrategyClass refined = classifyStrategy("strategy1_refined");
  const StrategyClass shortSide = classifyStrategy("strategy2_baseline");
  const double below40 = std::nextafter(40.0, 100.0);
  const double below60 = std::nextafter(60.0, 0.0);

  // A long entry that holds; each case changes one value.
  const EntryBar longBar{40, 0, 0.01, 99.5, 100, 0.3};
  const EntryBar shortBar{60, 0, -0.01, 100, 100, 0.3};
  struct Case {
    const char* name;
    const StrategyClass& s;
    EntryBar b;
    double th;
    bool want;
  };
  const Case cases[] = {
      {"rsi exactly 40", baseline, longBar, 0.3, true},
      {"rsi above 40", baseline, {below40, 0, 0.01, 99.5, 100, 0.3}, 0.3, false},
      {"hist prev exactly 0, long", baseline, longBar, 0.3, true},
      {"hist prev above 0, long", baseline, {40, 1e-12, 0.01, 99.5, 100, 0.3}, 0.3, false},
      {"hist exactly 0, long", baseline, {40, -0.01, 0, 99.5, 100, 0.3}, 0.3, false},
      {"conf equal to th", baseline, longBar, 0.3, true},
      {"conf below th", baseline, longBar, std::nextafter(0.3, 1.0), false},
      {"NaN threshold", baseline, longBar, kNaN, false},
      {"baseline ignores the EMAs", baseline, {40, 0, 0.01, kNaN, kNaN, 0.3}, 0.3, true},
      {"ema20 exactly 0.995 x ema50", refined, longBar, 0.3, true},
      {"ema20 just below", refined, {40, 0, 0.01, std::nextafter(99.5, 0.0), 100, 0.3}, 0.3,
       false},
      {"ema50 gap", refined, {40, 0, 0.01, 99.5, kNaN, 0.3}, 0.3, false},
      {"ema20 gap", refined, {40, 0, 0.01, kNaN, 100, 0.3}, 0.3, false},
      {"rsi exactly 60", shortSide, shortBar, 0.3, true},
      {"rsi below 60", shortSide, {below60, 0, -0.01, 100, 100, 0.3}, 0.3, false},
      {"hist prev exactly 0, short", shortSide, shortBar, 0.3, true},
      {"hist prev below 0, short", shortSide, {60, -1e-12, -0.01, 100, 100, 0.3}, 0.3, false},
      {"hist exactly 0, short", shortSide, {60, 0.01, 0, 100, 100, 0.3}, 0.3, false},
      {"long bar is no short", shortSide, longBar, 0.3, false},
      {"short bar is no long", baseline, shortBar, 0.3, false},
  };
  ASSERT_EQ(0.995 * 100, 99.5);
  for (const Case& tc : cases) EXPECT_EQ(entrySignal(tc.s, tc.b, tc.th), tc.want) << tc.name;
}

TEST(BacktestEntry, ClassifiesStrategyByExactName) {
  const struct {
    const char* name;
    bool isShort, isRefinedLong;
  } cases[] = {
      {"strategy2_baseline", true, false},  {"strategy2", true, false},
      {"strategy_2", true, false},          {"strategy1_refined", false, true},
      {"strategy1_baseline", false, false}, {"Strategy2_baseline", false, false},
      {"strategy2_baseline ", false, false}, {"strategy1_refined ", false, false},
      {"", false, false},
  };
  for (const auto& tc : cases) {
    const StrategyClass s = classifyStrategy(tc.name);
    EXPECT_EQ(s.isShort, tc.isShort) << tc.name;
    EXPECT_EQ(s.isRefinedLong, tc.isRefinedLong) << tc.name;
  }
}

// ---------------------------------------------------------------------------
// Position management.

constexpr int64_t kEntryIdx = 100;
constexpr int64_t kLastIdx = 299;

pos openAt(const char* side, double entry) {
  pos p;
  p.side = side;
  p.entryTime = kStartTime + kEntryIdx * kHour;
  p.entryIdx = kEntryIdx;
  p.entry = entry;
  p.conf = 0.34900008160846663;
  p.entryRSI = 37.822899381262324;
  p.entryHist = 0.0061270747475535015;
  p.entrySlope = 0.01234567;
  return p;
}

RunParams refined1h() {
  RunParams r;
  r.stop = 9;
  r.maxHoldBars = 72;
  r.breakEvenArm = 5;
  r.breakEvenFloor = 0.8;
  r.isRefinedLong = true;
  return r;
}

// Manages `p` on bar i with the given extremes; the trade when it closed.
std::optional<ClosedTrade> manage(pos& p, int64_t i, double high, double low, double close,
                                  const RunParams& params = RunParams{},
                                  int64_t lastIdx = kLastIdx) {
  ClosedTrade closed;
  if (!managePosition(p, makeBar(kStartTime + i * kHour, high, low, close), i, lastIdx, params,
                      &closed)) {
    return std::nullopt;
  }
  return closed;
}

TEST(BacktestManage, TakeProfitLevels) {
  // The test is >=: a peak ROI of exactly 10 takes the first level.
  pos p = openAt("LONG", 100);
  takeProfits(p, 10);
  EXPECT_EQ(p.nextTP, 1);
  EXPECT_EQ(p.remain, 1 - 0.34);
  EXPECT_EQ(p.realized, 10 * 0.34);

  pos q = openAt("LONG", 100);
  takeProfits(q, std::nextafter(10.0, 0.0));
  EXPECT_EQ(q.nextTP, 0);
  EXPECT_EQ(q.remain, 1);
  EXPECT_EQ(q.realized, 0);

  // Two levels at 15; the rest at 20. The last fraction is whatever remains,
  // so the position ends fully closed at exactly 14.95.
  pos r = openAt("LONG", 100);
  takeProfits(r, 15);
  EXPECT_EQ(r.nextTP, 2);
  takeProfits(r, 19.99);
  EXPECT_EQ(r.nextTP, 2);
  takeProfits(r, 20);
  EXPECT_EQ(r.nextTP, 3);
  EXPECT_EQ(r.remain, 0);
  EXPECT_EQ(r.realized, 14.95);
  takeProfits(r, 1000);
  EXPECT_EQ(r.nextTP, 3);
}

TEST(BacktestManage, RoiOfBothSides) {
  EXPECT_EQ(positionROI(true, 102, 100), ((102.0 / 100 - 1) * 5) * 100);
  EXPECT_NEAR(positionROI(true, 102, 100), 10, 1e-12);
  EXPECT_NEAR(positionROI(true, 97.9, 100), -10.5, 1e-12);
  EXPECT_NEAR(positionROI(false, 98, 100), 500.0 / 49, 1e-12);
  EXPECT_NEAR(positionROI(false, 102.1, 100), (100 / 102.1 - 1) * 500, 1e-12);
}

TEST(BacktestManage, ExitsOnOneBar) {
  struct Case {
    const char* name;
    const char* side;
    RunParams params;
    double high, low, close;
    const char* reason;
    double exitPrice, realizedROI;
    int64_t tpHits;
  };
  const Case cases[] = {
      // Low 97.9 is -10.5 ROI: stopped at (1 - 10/500) * 100.
      {"long stop", "LONG", RunParams{}, 100.5, 97.9, 98.5, "stop_loss", 98, -10, 0},
      // High 102.1 is -10.28 ROI for a short: stopped at 100 / 0.98.
      {"short stop", "SHORT", RunParams{}, 102.1, 99.5, 101.5, "stop_loss", 102.04081633, -10,
       0},
      // High 105 is +25: all three levels, fully closed at the close.
      {"all levels", "LONG", RunParams{}, 105, 99.5, 104, "tp_full", 104, 14.95, 3},
      // A short's favourable extreme is its Low: 100 / 95.2 is +25.2.
      {"all levels, short", "SHORT", RunParams{}, 100.5, 95.2, 96, "tp_full", 96, 14.95, 3},
      // +10 first, then the stop: 3.4 - 0.66 * 10.
      {"level then stop", "LONG", RunParams{}, 102, 97.9, 99, "stop_loss", 98, -3.2, 1},
      // Every level and the stop: the stop row wins, the ROI is the ladder's.
      {"all levels and stop", "LONG", RunParams{}, 105, 97.9, 99, "stop_loss", 98, 14.95, 3},
      // Refined 1h: peak 6 arms the lock, worst 0.5 fires it on the same bar.
      {"break-even lock", "LONG", refined1h(), 101.2, 100.1, 100.5, "break_even_lock", 100.16,
       0.8, 0},
      // Refined 1h stop of 9 at (1 - 9/500) * 100.
      {"refined stop", "LONG", refined1h(), 100.5, 98.1, 99, "stop_loss", 98.2, -9, 0},
  };
  for (const Case& tc : cases) {
    pos p = openAt(tc.side, 100);
    std::optional<ClosedTrade> t = manage(p, kEntryIdx + 1, tc.high, tc.low, tc.close, tc.params);
    ASSERT_TRUE(t.has_value()) << tc.name;
    EXPECT_EQ(t->trade.ExitReason, tc.reason) << tc.name;
    EXPECT_EQ(t->trade.ExitPrice, tc.exitPrice) << tc.name;
    EXPECT_EQ(t->trade.RealizedROI, tc.realizedROI) << tc.name;
    EXPECT_EQ(t->tradeROI, tc.realizedROI) << tc.name;
    EXPECT_EQ(t->trade.TPHits, tc.tpHits) << tc.name;
    EXPECT_EQ(t->trade.Side, tc.side) << tc.name;
    EXPECT_EQ(t->trade.HoldBars, 1) << tc.name;
  }
}

TEST(BacktestManage, ExitsAfterEarlierLevels) {
  // Two levels (+15.5), then the stop: 3.4 + 4.95 - 0.33 * 10.
  pos p = openAt("LONG", 100);
  EXPECT_FALSE(manage(p, 101, 103.1, 99.5, 101).has_value());
  EXPECT_EQ(p.nextTP, 2);
  std::optional<ClosedTrade> t = manage(p, 102, 100, 97.9, 98);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->trade.ExitReason, "stop_loss");
  EXPECT_EQ(t->trade.RealizedROI, 5.05);
  EXPECT_EQ(t->trade.TPHits, 2);
  EXPECT_EQ(t->trade.HoldBars, 2);
  EXPECT_NEAR(t->realized, 5.05, 1e-12);

  // Refined 1h: the first level at +10 (worst +2.5 keeps the lock quiet),
  // then the lock: 3.4 + 0.66 * 0.8 = 3.928.
  pos q = openAt("LONG", 100);
  EXPECT_FALSE(manage(q, 101, 102, 100.5, 101, refined1h()).has_value());
  t = manage(q, 102, 101.2, 100.1, 100.5, refined1h());
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->trade.ExitReason, "break_even_lock");
  EXPECT_EQ(t->trade.ExitPrice, 100.16);
  EXPECT_EQ(t->trade.RealizedROI, 3.93);
  EXPECT_NEAR(t->realized, 3.928, 1e-12);
  EXPECT_EQ(t->trade.TPHits, 1);

  // The lock reads the running peak: armed at +6 on one bar, fired on a later
  // bar whose own best is only +2.5.
  pos r = openAt("LONG", 100);
  EXPECT_FALSE(manage(r, 101, 101.2, 100.5, 101, refined1h()).has_value());
  t = manage(r, 102, 100.5, 100.1, 100.2, refined1h());
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->trade.ExitReason, "break_even_lock");
  EXPECT_EQ(t->trade.RealizedROI, 0.8);
  EXPECT_EQ(t->trade.MFE, 6);
}

TEST(BacktestManage, TimeStopOfTheRefinedLong) {
  pos p = openAt("LONG", 100);
  EXPECT_FALSE(manage(p, kEntryIdx + 71, 100, 100, 100, refined1h()).has_value());
  std::optional<ClosedTrade> t = manage(p, kEntryIdx + 72, 100.3, 100, 100.2, refined1h());
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->trade.ExitReason, "time_stop");
  EXPECT_EQ(t->trade.ExitPrice, 100.2);
  EXPECT_EQ(t->trade.RealizedROI, 1);  // ROI at the close: 0.002 * 500
  EXPECT_EQ(t->trade.HoldBars, 72);

  // The stop outranks the time exit on the same bar.
  pos q = openAt("LONG", 100);
  t = manage(q, kEntryIdx + 72, 100.3, 98.1, 100.2, refined1h());
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->trade.ExitReason, "stop_loss");
  EXPECT_EQ(t->trade.RealizedROI, -9);

  // No limit when maxHoldBars is 0.
  RunParams noLimit = refined1h();
  noLimit.maxHoldBars = 0;
  pos r = openAt("LONG", 100);
  EXPECT_FALSE(manage(r, kEntryIdx + 150, 100.3, 100, 100.2, noLimit).has_value());
}

TEST(BacktestManage, LastBarOfTheSeries) {
  // Still open on the last bar: the rest is credited at the close's ROI,
  // here after one level: 3.4 + 0.66 * 5.
  pos p = openAt("LONG", 100);
  EXPECT_FALSE(manage(p, 101, 102, 100, 101).has_value());
  std::optional<ClosedTrade> t = manage(p, 150, 101.5, 100.5, 101, RunParams{}, 150);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->trade.ExitReason, "end_of_window");
  EXPECT_EQ(t->trade.ExitPrice, 101);
  EXPECT_EQ(t->trade.RealizedROI, 6.7);
  EXPECT_EQ(t->trade.ExitIndex, 150);
  EXPECT_EQ(t->trade.HoldBars, 50);

  pos q = openAt("LONG", 100);
  t = manage(q, 150, 105, 100, 104, RunParams{}, 150);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->trade.ExitReason, "tp_full");

  pos r = openAt("LONG", 100);
  t = manage(r, 150, 101, 97, 104, RunParams{}, 150);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->trade.ExitReason, "stop_loss");
}

TEST(BacktestManage, ExcursionsAndTheTradeRecord) {
  pos p = openAt("LONG", 100);
  EXPECT_FALSE(manage(p, 101, 101, 99.9995, 100).has_value());  // worst -0.0025
  std::optional<ClosedTrade> t = manage(p, 102, 100, 100, 100, RunParams{}, 102);
  ASSERT_TRUE(t.has_value());
  const Trade& tr = t->trade;
  EXPECT_EQ(tr.MAE, 0);
  EXPECT_TRUE(std::signbit(tr.MAE));
  EXPECT_EQ(tr.MFE, 5);
  EXPECT_EQ(tr.RealizedROI, 0);
  EXPECT_FALSE(std::signbit(tr.RealizedROI));

  EXPECT_EQ(tr.RunAt, "");
  EXPECT_EQ(tr.Host, "");
  EXPECT_EQ(tr.Provider, "");
  EXPECT_EQ(tr.InstID, "");
  EXPECT_EQ(tr.Interval, "");
  EXPECT_EQ(tr.Strategy, "");
  EXPECT_EQ(tr.Threshold, 0);
  EXPECT_EQ(tr.Side, "LONG");
  EXPECT_EQ(tr.EntryTime, kStartTime + 100 * kHour);
  EXPECT_EQ(tr.ExitTime, kStartTime + 102 * kHour);
  EXPECT_EQ(tr.EntryIndex, 100);
  EXPECT_EQ(tr.ExitIndex, 102);
  EXPECT_EQ(tr.HoldBars, 2);
  EXPECT_EQ(tr.EntryPrice, 100);
  EXPECT_EQ(tr.ExitPrice, 100);
  EXPECT_EQ(tr.EntryRSI, 37.8229);
  EXPECT_EQ(tr.EntryHist, 0.006127);
  EXPECT_EQ(tr.EntrySlope, 0.012346);
  EXPECT_EQ(tr.Confidence, 0.349);
  EXPECT_EQ(tr.TPHits, 0);

  // Never traded above the entry: MFE 0; never below it: MAE 0.
  pos q = openAt("LONG", 100);
  t = manage(q, 101, 100, 99, 99.5, RunParams{}, 101);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(bits(t->trade.MFE), bits(0.0));
  pos r = openAt("LONG", 100);
  t = manage(r, 101, 101, 100, 100.5, RunParams{}, 101);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(bits(t->trade.MAE), bits(0.0));
}

TEST(BacktestManage, BaselineNeverLocksNorTimesOut) {
  // A profile under which the refined long would leave at once.
  RunParams eager;
  eager.maxHoldBars = 1;
  eager.breakEvenArm = 0;
  eager.breakEvenFloor = 100;

  pos p = openAt("LONG", 100);
  EXPECT_FALSE(manage(p, 105, 100.5, 99.5, 100, eager).has_value());
  pos s = openAt("SHORT", 100);
  eager.isRefinedLong = true;  // the lock and the time exit are for longs only
  EXPECT_FALSE(manage(s, 105, 100.5, 99.5, 100, eager).has_value());

  pos q = openAt("LONG", 100);
  std::optional<ClosedTrade> t = manage(q, 105, 100.5, 99.5, 100, eager);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->trade.ExitReason, "break_even_lock");
  eager.breakEvenArm = 50;
  pos r = openAt("LONG", 100);
  t = manage(r, 105, 100.5, 99.5, 100, eager);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->trade.ExitReason, "time_stop");
}

TEST(BacktestManage, NaNPricesChangeNothing) {
  pos p = openAt("LONG", 100);
  EXPECT_FALSE(manage(p, 101, kNaN, kNaN, 100).has_value());
  EXPECT_EQ(p.peak, 0);
  EXPECT_EQ(p.mae, 0);
  EXPECT_EQ(p.nextTP, 0);
  EXPECT_EQ(p.remain, 1);
}

// ---------------------------------------------------------------------------
// Bookkeeping of closed trades and the metrics.

ClosedTrade closedWith(double realized) {
  ClosedTrade t;
  t.tradeROI = round2(realized);
  t.realized = realized;
  return t;
}

Metrics metricsOf(std::initializer_list<double> realized, Ledger* out = nullptr) {
  Ledger ledger;
  for (double r : realized) recordClosedTrade(ledger, closedWith(r));
  if (out) *out = ledger;
  return computeMetrics(ledger);
}

TEST(BacktestMetrics, WinsLossesAndRate) {
  Metrics m = metricsOf({});
  EXPECT_EQ(m.Trades, 0);
  EXPECT_EQ(m.WinRate, 0);
  EXPECT_EQ(m.RealizedROI, 0);
  EXPECT_EQ(m.MaxDrawdown, 0);

  m = metricsOf({1, 2, -1});
  EXPECT_EQ(m.Trades, 3);
  EXPECT_EQ(m.Wins, 2);
  EXPECT_EQ(m.Losses, 1);
  EXPECT_EQ(m.WinRate, 0.6667);

  m = metricsOf({1, -1, -1, -1, -1, -1, -1});
  EXPECT_EQ(m.WinRate, 0.1429);

  // Rounded to 0 or to -0: a loss.
  m = metricsOf({-0.004, 0.004, 0.006});
  EXPECT_EQ(m.Wins, 1);
  EXPECT_EQ(m.Losses, 2);
}

TEST(BacktestMetrics, RealizedRoiSumsRoundedTradesButEquityDoesNot) {
  Ledger ledger;
  Metrics m = metricsOf({1.004, 1.004, 1.004}, &ledger);
  EXPECT_EQ(m.RealizedROI, 3);
  EXPECT_EQ(ledger.equity, (1.004 + 1.004) + 1.004);
  ASSERT_EQ(ledger.rois.size(), 3u);
  EXPECT_EQ(ledger.rois[0], 1);
  EXPECT_EQ(ledger.trades.size(), 3u);
}

TEST(BacktestMetrics, Drawdown) {
  EXPECT_EQ(metricsOf({5, -10}).MaxDrawdown, 10);
  EXPECT_EQ(metricsOf({-10, 5}).MaxDrawdown, 0);
  // Equity -10, -5, 5, 3, 6, -1.5: the deepest fall is from 6 to -1.5.
  EXPECT_EQ(metricsOf({-10, 5, 10, -2, 3, -7.5}).MaxDrawdown, 7.5);
  EXPECT_EQ(metricsOf({-1, -2, -3}).MaxDrawdown, 0);
}

// ---------------------------------------------------------------------------
// Whole runs.

TEST(BacktestSimulate, EightyCandlesAreWalkedSeventyNineAreNot) {
  std::vector<Candle> c = longEntryAt(60);
  addFlat(c, 18, 100);
  addBar(c, 101, 100, 101);
  ASSERT_EQ(c.size(), 80u);

  SimResult r = simulate(c, "strategy1_baseline", 0.1);
  ASSERT_EQ(r.trades.size(), 1u);
  const Trade& t = r.trades[0];
  EXPECT_EQ(t.EntryIndex, 60);
  EXPECT_EQ(t.ExitIndex, 79);
  EXPECT_EQ(t.HoldBars, 19);
  EXPECT_EQ(t.ExitReason, "end_of_window");
  EXPECT_EQ(t.EntryPrice, 100);
  EXPECT_EQ(t.ExitPrice, 101);
  EXPECT_EQ(t.RealizedROI, 5);
  EXPECT_EQ(r.metrics.Trades, 1);
  EXPECT_EQ(r.metrics.Wins, 1);
  EXPECT_EQ(r.metrics.WinRate, 1);
  EXPECT_EQ(r.metrics.RealizedROI, 5);

  c.pop_back();
  for (const char* s : {"strategy1_baseline", "strategy1_refined", "strategy2_baseline"}) {
    for (double th : kThresholds) expectZeroResult(simulate(c, s, th));
  }
}

TEST(BacktestSimulate, WalkStartsAtBar35) {
  // A shorter fall of 25 bars and a jump of 0.1 meet the long rule on bar 35.
  std::vector<Candle> c = entryAt(35, false, kHour, 25, 0.1);
  addFlat(c, 44, 100);
  SimResult r = simulate(c, "strategy1_baseline", 0.05);
  ASSERT_EQ(r.trades.size(), 1u);
  EXPECT_EQ(r.trades[0].EntryIndex, 35);
  EXPECT_EQ(r.trades[0].ExitIndex, 79);

  // One bar earlier the rule is met on bar 34, which is never visited.
  c = entryAt(34, false, kHour, 25, 0.1);
  addFlat(c, 45, 100);
  const SeriesInputs in = computeInputs(c);
  EntryBar b{in.rsis[34], in.hist[33], in.hist[34], in.ema20[34], in.ema50[34], 0};
  b.conf = entryConfidence(false, b.rsi, b.hist, b.histPrev, in.closes[34]);
  ASSERT_TRUE(entrySignal(classifyStrategy("strategy1_baseline"), b, 0.05));
  expectZeroResult(simulate(c, "strategy1_baseline", 0.05));
}

TEST(BacktestSimulate, PositionOpenedOnTheLastBarIsNoTrade) {
  std::vector<Candle> c = longEntryAt(79);
  ASSERT_EQ(c.size(), 80u);
  expectZeroResult(simulate(c, "strategy1_baseline", 0.1));
  expectZeroResult(simulate(c, "strategy1_refined", 0.1));
  // One more bar and the same entry closes there.
  addBar(c, 100, 100, 100);
  EXPECT_EQ(simulate(c, "strategy1_baseline", 0.1).trades.size(), 1u);
}

TEST(BacktestSimulate, ExitsThroughWholeRuns) {
  struct Case {
    const char* name;
    bool forShort;
    const char* strategy;
    double high, low, close;  // bar 101, after the entry on bar 100 at 100
    const char* reason;
    double exitPrice, realizedROI;
  };
  const Case cases[] = {
      {"long stop", false, "strategy1_baseline", 100.5, 97.9, 98.5, "stop_loss", 98, -10},
      {"short stop", true, "strategy2_baseline", 102.1, 99.5, 101.5, "stop_loss", 102.04081633,
       -10},
      {"all levels", false, "strategy1_baseline", 105, 99.5, 104, "tp_full", 104, 14.95},
      {"refined lock", false, "strategy1_refined", 101.2, 100.1, 100.5, "break_even_lock",
       100.16, 0.8},
  };
  for (const Case& tc : cases) {
    std::vector<Candle> c = tc.forShort ? shortEntryAt(100) : longEntryAt(100);
    addBar(c, tc.high, tc.low, tc.close);
    addFlat(c, 3, tc.close);
    SimResult r = simulate(c, tc.strategy, 0.1);
    ASSERT_EQ(r.trades.size(), 1u) << tc.name;
    const Trade& t = r.trades[0];
    EXPECT_EQ(t.Side, tc.forShort ? "SHORT" : "LONG") << tc.name;
    EXPECT_EQ(t.EntryIndex, 100) << tc.name;
    EXPECT_EQ(t.ExitIndex, 101) << tc.name;
    EXPECT_EQ(t.ExitTime, kStartTime + 101 * kHour) << tc.name;
    EXPECT_EQ(t.ExitReason, tc.reason) << tc.name;
    EXPECT_EQ(t.ExitPrice, tc.exitPrice) << tc.name;
    EXPECT_EQ(t.RealizedROI, tc.realizedROI) << tc.name;
    EXPECT_EQ(r.metrics.RealizedROI, tc.realizedROI) << tc.name;
    EXPECT_EQ(t.Threshold, 0) << tc.name;
    EXPECT_EQ(t.Strategy, "") << tc.name;
  }
}

// Refined entry on bar 100 of a "1h" series, flat at 100 afterwards, and a
// bar 172 with the given low; 8 flat bars follow.
std::vector<Candle> holdingSeries(double low172) {
  std::vector<Candle> c = longEntryAt(100);
  addFlat(c, 71, 100);
  addBar(c, 100.3, low172, 100.2);
  addFlat(c, 8, 100.2);
  return c;
}

TEST(BacktestSimulate, TimeStopOnAnHourlySeries) {
  SimResult r = simulate(holdingSeries(100), "strategy1_refined", 0.1);
  ASSERT_EQ(r.trades.size(), 1u);
  EXPECT_EQ(r.trades[0].ExitReason, "time_stop");
  EXPECT_EQ(r.trades[0].ExitIndex, 172);
  EXPECT_EQ(r.trades[0].HoldBars, 72);
  EXPECT_EQ(r.trades[0].ExitPrice, 100.2);
  EXPECT_EQ(r.trades[0].RealizedROI, 1);

  r = simulate(holdingSeries(98.1), "strategy1_refined", 0.1);
  ASSERT_EQ(r.trades.size(), 1u);
  EXPECT_EQ(r.trades[0].ExitReason, "stop_loss");
  EXPECT_EQ(r.trades[0].ExitIndex, 172);
  EXPECT_EQ(r.trades[0].ExitPrice, 98.2);
  EXPECT_EQ(r.trades[0].RealizedROI, -9);

  // The baseline has no holding limit: it stays to the end of the window.
  r = simulate(holdingSeries(100), "strategy1_baseline", 0.1);
  ASSERT_EQ(r.trades.size(), 1u);
  EXPECT_EQ(r.trades[0].ExitReason, "end_of_window");
  EXPECT_EQ(r.trades[0].ExitIndex, 180);
}

TEST(BacktestSimulate, RefinedLongDeclinesAllButThreeCombinations) {
  const struct {
    int64_t spacing;
    const char* label;
  } intervals[] = {{60000, "1m"},    {180000, "3m"},  {300000, "5m"},  {900000, "15m"},
                   {1800000, "30m"}, {3600000, "1h"}, {7200000, "2h"}, {120000, ""}};
  for (const auto& iv : intervals) {
    std::vector<Candle> c = longEntryAt(100, iv.spacing);
    addBar(c, 105, 99.5, 104);
    // The baseline trades this series at every threshold up to the entry's
    // confidence of about 0.35; the refined long only where it is allowed.
    ASSERT_EQ(simulate(c, "strategy1_baseline", 0.1).trades.size(), 1u) << iv.label;
    for (double th : kThresholds) {
      const std::string l = iv.label;
      const bool runs = (l == "3m" && th == 0.1) || (l == "5m" && th == 0.25) ||
                        (l == "1h" && th == 0.1);
      SimResult r = simulate(c, "strategy1_refined", th);
      if (runs) {
        ASSERT_EQ(r.trades.size(), 1u) << l << " " << th;
        // Low 99.5 is below the armed lock's floor, and the lock row comes
        // before "tp_full"; the ladder has already booked all of it.
        EXPECT_EQ(r.trades[0].ExitReason, "break_even_lock");
        EXPECT_EQ(r.trades[0].RealizedROI, 14.95);
      } else {
        expectZeroResult(r);
      }
    }
  }
}

TEST(BacktestSimulate, GapBarsAreSkippedWithAPositionOpen) {
  // A NaN close on bar 101 spoils the RSI from there on: no later bar is
  // managed, not even bar 102 that would stop the position, nor the last.
  std::vector<Candle> c = longEntryAt(100);
  addBar(c, 100, 100, kNaN);
  addBar(c, 100, 90, 95);
  addFlat(c, 3, 95);
  expectZeroResult(simulate(c, "strategy1_baseline", 0.1));
}

TEST(BacktestSimulate, StrategyNames) {
  std::vector<Candle> longSeries = longEntryAt(100);
  addBar(longSeries, 105, 99.5, 104);
  std::vector<Candle> shortSeries = shortEntryAt(100);
  addBar(shortSeries, 100.5, 95.2, 96);

  const SimResult baseline = simulate(longSeries, "strategy1_baseline", 0.1);
  ASSERT_EQ(baseline.trades.size(), 1u);
  for (const char* name : {"Strategy2_baseline", "strategy2_baseline ", "", "momentum"}) {
    expectSameResult(simulate(longSeries, name, 0.1), baseline);
    expectZeroResult(simulate(shortSeries, name, 0.1));
  }
  expectZeroResult(simulate(longSeries, "strategy2_baseline", 0.1));

  const SimResult shortRun = simulate(shortSeries, "strategy2_baseline", 0.1);
  ASSERT_EQ(shortRun.trades.size(), 1u);
  EXPECT_EQ(shortRun.trades[0].Side, "SHORT");
  EXPECT_EQ(shortRun.trades[0].ExitReason, "tp_full");
  for (const char* name : {"strategy2", "strategy_2"}) {
    expectSameResult(simulate(shortSeries, name, 0.1), shortRun);
  }
}

TEST(BacktestSimulate, DeterministicAndSharedInputsGiveTheSameBits) {
  int64_t trades = 0;
  for (uint64_t seed : {1u, 2u, 3u}) {
    const std::vector<Candle> c = randomWalk(300, seed);
    const SeriesInputs in = computeInputs(c);
    for (const char* s : {"strategy1_baseline", "strategy1_refined", "strategy2_baseline"}) {
      for (double th : kThresholds) {
        const SimResult a = simulate(c, s, th);
        expectSameResult(a, simulate(c, s, th));
        expectSameResult(a, simulateWith(c, in, s, th));
        trades += a.metrics.Trades;
        EXPECT_EQ(a.metrics.Trades, a.metrics.Wins + a.metrics.Losses);
        for (const Trade& t : a.trades) {
          EXPECT_GE(t.HoldBars, 1);
          EXPECT_GE(t.EntryIndex, 35);
        }
      }
    }
  }
  EXPECT_GT(trades, 0);  // the comparison above saw real trades
}

TEST(BacktestSimulate, MismatchedInputsGiveTheZeroResult) {
  const std::vector<Candle> c = randomWalk(300, 4);
  SeriesInputs in = computeInputs(std::span<const Candle>(c).first(200));
  expectZeroResult(simulateWith(c, in, "strategy1_baseline", 0.05));
}

}  // namespace
}  // namespace corvane
