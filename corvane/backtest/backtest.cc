// The backtester. A run labels the candle series with its interval, settles
// the risk profile, walks the bars from bar 35 opening at most one position
// at a time, manages the open position through its take-profit ladder and
// exits, and turns the closed trades into the run's metrics.
//
// All arithmetic is written in the exact order and grouping that the results
// depend on; the build disables contraction into fused multiply-add.

#include "backtest.h"

#include <cmath>
#include <cstddef>
#include <utility>

#include "backtest_internal.h"
#include "indicators.h"
#include "schema.h"

namespace corvane {

namespace {

// Bars before this index are never entered or managed; it must stay at least 1 because
// indicatorsPresent and the entry step read hist[i - 1].
constexpr int64_t kFirstBar = 35;

// Multiplies the price move into ROI percent: a long from 100 to 101 is (1.01 - 1) * 5 * 100 = 5.
constexpr double leverage = 5;
// The ROI is exactly -stop (or +floor) at the price (1 -/+ x / 500) * entry.
constexpr double kLeverageTimes100 = 500;

constexpr int64_t kLevels = 3;
// ROI levels of the take-profit ladder, in ascending order, so the ladder is climbed one level at
// a time.
constexpr double tp[kLevels] = {10, 15, 20};
// Cumulative fractions closed at each level; each step closes the difference, so the portions are
// 0.34, 0.33 and 0.33.
constexpr double cum[kLevels] = {0.34, 0.67, 1.0};
// The three portions need not sum to exactly 1 in floating point, so a remainder this small
// already counts as fully closed.
constexpr double kFullyClosed = 0.000001;

// A refined long enters only while ema20 is at least 99.5% of ema50.
constexpr double kTrendFilter = 0.995;
// th must match the interval's target within this distance: 0.1 passes for "3m", 0.1000001 does
// not.
constexpr double kThresholdTolerance = 1e-9;

// One row of the interval table.
struct IntervalProfile {
  std::string_view label;
  // Spacing of the first two candles in milliseconds; detectInterval picks the label by matching
  // it exactly.
  int64_t barMs;
  double stop;
  double breakEvenArm;
  // The peak ROI that arms the break-even exit; breakEvenFloor is the ROI it then locks in.
  double breakEvenFloor;
  double maxHoldHours;
};

// "15m" has no values of its own and takes the fall-through row, like any
// unlisted label.
constexpr IntervalProfile kProfiles[] = {
    {"1m", 60000, 7.5, 2.5, 0.2, 8},     {"3m", 180000, 8, 3.8, 0.4, 18},
    {"5m", 300000, 8, 3.4, 0.3, 18},     {"15m", 900000, 9, 4.5, 0.5, 24},
    {"30m", 1800000, 8.5, 4.5, 0.6, 48}, {"1h", 3600000, 9, 5, 0.8, 72},
    {"2h", 7200000, 9, 5, 0.8, 72},
};
// Its label and barMs are never consulted, since detectInterval scans only kProfiles.
constexpr IntervalProfile kOtherProfile = {"", 0, 9, 4.5, 0.5, 24};

// Linear scan with first match; an unknown or empty label gets kOtherProfile.
const IntervalProfile& profileFor(std::string_view label) {
  for (const IntervalProfile& p : kProfiles) {
    if (p.label == label) return p;
  }
  return kOtherProfile;
}

// The spacing of the first two candles, c[1].OpenTime - c[0].OpenTime, in
// two's-complement wrap-around: the exchange can send any 64-bit opening
// time, and the difference of two of them need not fit.
int64_t firstSpacing(std::span<const Candle> c) {
  return static_cast<int64_t>(static_cast<uint64_t>(c[1].OpenTime) -
                              static_cast<uint64_t>(c[0].OpenTime));
}

// Any side other than "LONG" is handled as short.
bool isLongSide(const std::string& side) { return side == "LONG"; }

bool indicatorsPresent(const SeriesInputs& in, int64_t i) {
  return !isGap(in.rsis[i]) && !isGap(in.hist[i]) && !isGap(in.hist[i - 1]) &&
         !isGap(in.sig[i]);
}

// Only the entry fields are set here; the running fields (peak, mae, remain, realized, nextTP)
// keep whatever pos starts with.
pos openPosition(const StrategyClass& s, const Candle& bar, int64_t i,
                      const SeriesInputs& in, double conf, double hSlope) {
  pos p;
  p.side = s.isShort ? "SHORT" : "LONG";
  p.entryTime = bar.OpenTime;
  p.entryIdx = i;
  p.entry = bar.Close;
  p.conf = conf;
  p.entryRSI = in.rsis[i];
  p.entryHist = in.hist[i];
  p.entrySlope = hSlope;
  return p;
}

// RealizedROI arrives already rounded; TPHits is the number of ladder levels reached.
Trade makeTrade(const pos& p, const Candle& bar, int64_t i, double exitPrice,
                double tradeROI, std::string_view exitReason) {
  Trade t;
  t.Side = p.side;
  t.EntryTime = p.entryTime;
  t.ExitTime = bar.OpenTime;
  t.EntryIndex = p.entryIdx;
  t.ExitIndex = i;
  t.HoldBars = i - p.entryIdx;
  t.EntryPrice = roundPrice(p.entry);
  t.ExitPrice = roundPrice(exitPrice);
  t.EntryRSI = round4(p.entryRSI);
  t.EntryHist = round6(p.entryHist);
  t.EntrySlope = round6(p.entrySlope);
  t.Confidence = round4(p.conf);
  t.MFE = round2(p.peak);
  t.MAE = round2(p.mae);
  t.RealizedROI = tradeROI;
  t.TPHits = p.nextTP;
  t.ExitReason = std::string(exitReason);
  return t;
}

// Settles the profile of a run. Returns false when the refined long declines
// the series.
bool settleProfile(std::span<const Candle> c, const StrategyClass& s, double th,
                   RunParams* params) {
  *params = RunParams{};
  params->isRefinedLong = s.isRefinedLong;
  // Non-refined runs keep the default RunParams, so no break-even or time exit applies to them.
  if (!s.isRefinedLong) return true;

  const std::string intervalLabel = detectInterval(c);
  // Only "3m", "5m" and "1h" pass, so the profile lookups below always hit a listed row; for "1h"
  // that is stop 9, arm 5, floor 0.8.
  if (!allowStrategy1Refined(intervalLabel, th)) return false;
  params->stop = refinedStop(intervalLabel);
  params->maxHoldBars = deriveMaxHoldBars(c, intervalLabel);
  const BreakEven be = refinedBreakEven(intervalLabel);
  params->breakEvenArm = be.arm;
  params->breakEvenFloor = be.floor;
  return true;
}

}  // namespace

std::string detectInterval(std::span<const Candle> c) {
  // Only the first two candles decide the label; a series with fewer has none.
  if (c.size() < 2) return "";
  const int64_t barMs = firstSpacing(c);
  for (const IntervalProfile& p : kProfiles) {
    if (p.barMs == barMs) return std::string(p.label);
  }
  return "";
}

ThresholdTarget refinedThreshold(std::string_view intervalLabel) {
  if (intervalLabel == "3m" || intervalLabel == "1h") return {0.1, true};
  if (intervalLabel == "5m") return {0.25, true};
  return {0, false};
}

bool allowStrategy1Refined(std::string_view intervalLabel, double th) {
  const ThresholdTarget t = refinedThreshold(intervalLabel);
  if (!t.ok) return false;
  return std::fabs(th - t.target) < kThresholdTolerance;
}

double refinedStop(std::string_view intervalLabel) { return profileFor(intervalLabel).stop; }

BreakEven refinedBreakEven(std::string_view intervalLabel) {
  const IntervalProfile& p = profileFor(intervalLabel);
  return {p.breakEvenArm, p.breakEvenFloor};
}

// Example: "5m" with 300000 ms bars gives 18 h = 64800000 ms / 300000 = 216 bars; the division
// truncates toward zero.
int64_t deriveMaxHoldBars(std::span<const Candle> c, std::string_view intervalLabel) {
  if (c.size() < 2) return 0;
  const int64_t barMs = firstSpacing(c);
  // A returned 0 disables the time exit, because managePosition requires maxHoldBars >= 1.
  if (barMs <= 0) return 0;
  const double hours = profileFor(intervalLabel).maxHoldHours;
  const double holdMs = ((hours * 60) * 60) * 1000;
  const int64_t bars = static_cast<int64_t>(holdMs / static_cast<double>(barMs));
  // A label whose hours are short against the actual spacing, e.g. "1m" (8 h) on hourly bars
  // giving 8, is raised to 12.
  if (bars < 12) return 12;
  return bars;
}

// Any unlisted name is a plain long, with neither flag set.
StrategyClass classifyStrategy(std::string_view strategy) {
  StrategyClass s;
  s.isShort = strategy == "strategy2_baseline" || strategy == "strategy2" ||
              strategy == "strategy_2";
  s.isRefinedLong = strategy == "strategy1_refined";
  return s;
}

double positionROI(bool isLong, double price, double entry) {
  if (isLong) return ((price / entry - 1) * leverage) * 100;
  // A short measures ROI as entry / price: entry 100 at price 98 gives (100/98 - 1) * 500 ≈ 10.2.
  return ((entry / price - 1) * leverage) * 100;
}

// Several levels can trigger in one bar. Example with peak 16 and nothing yet taken: level 10
// closes 0.34 (realized 3.4); level 15 closes 0.33 (realized 8.35); nextTP ends at 2.
void takeProfits(pos& p, double peakROI) {
  while (p.nextTP < kLevels && peakROI >= tp[p.nextTP]) {
    double frac = cum[p.nextTP];
    if (p.nextTP > 0) frac = frac - cum[p.nextTP - 1];
    // Never closes more than is left open.
    if (frac > p.remain) frac = p.remain;
    p.realized = tp[p.nextTP] * frac + p.realized;
    p.remain = p.remain - frac;
    p.nextTP = p.nextTP + 1;
  }
}

bool managePosition(pos& p, const Candle& bar, int64_t i, int64_t lastIdx,
                    const RunParams& params, ClosedTrade* closed) {
  const bool isLong = isLongSide(p.side);
  // The favourable extreme is High for a long and Low for a short; the adverse one is the
  // opposite.
  const double peakROI = positionROI(isLong, isLong ? bar.High : bar.Low, p.entry);
  const double worstROI = positionROI(isLong, isLong ? bar.Low : bar.High, p.entry);
  const double closeROI = positionROI(isLong, bar.Close, p.entry);

  if (peakROI > p.peak) p.peak = peakROI;
  if (worstROI < p.mae) p.mae = worstROI;
  // Profits are booked before the exit checks, so a bar that reaches a level and the stop books
  // the level first and stops only the remainder.
  takeProfits(p, peakROI);

  bool shouldBreakEven = false;
  bool shouldTimeExit = false;
  if (params.isRefinedLong && isLong) {
    shouldBreakEven = p.peak >= params.breakEvenArm && worstROI <= params.breakEvenFloor;
    shouldTimeExit = params.maxHoldBars >= 1 && i - p.entryIdx >= params.maxHoldBars;
  }

  const bool stopped = worstROI <= -params.stop;
  const bool fullyClosed = p.remain <= kFullyClosed;
  // Any open position is closed on the last bar; otherwise it runs on while no exit fires.
  if (!stopped && !shouldBreakEven && !shouldTimeExit && !fullyClosed && i != lastIdx) {
    return false;
  }

  std::string_view exitReason;
  double exitPrice;
  double exit;
  // The order of these branches sets which reason wins when several exits fire in one bar.
  if (stopped) {
    exitReason = exitReasons::stopLoss;
    const double factor = 1 - params.stop / kLeverageTimes100;
    // With stop 9 the factor is 0.982: a long from 100 exits at 98.2 and a short at 100/0.982 ≈
    // 101.83, both exactly -9 ROI rather than the bar's worst.
    exitPrice = isLong ? factor * p.entry : p.entry / factor;
    exit = -params.stop;
  } else if (shouldBreakEven) {
    exitReason = exitReasons::breakEvenLock;
    // Long-only formula, which holds because break-even is evaluated only for longs; floor 0.8
    // gives 1.0016 * entry.
    exitPrice = (params.breakEvenFloor / kLeverageTimes100 + 1) * p.entry;
    exit = params.breakEvenFloor;
  } else if (shouldTimeExit) {
    exitReason = exitReasons::timeStop;
    exitPrice = bar.Close;
    exit = closeROI;
  } else if (fullyClosed) {
    exitReason = exitReasons::tpFull;
    exitPrice = bar.Close;
    // The remainder is at most kFullyClosed, so it adds nothing.
    exit = 0;
  } else {
    exitReason = exitReasons::endOfWindow;
    exitPrice = bar.Close;
    exit = closeROI;
  }

  // Example: 8.35 realized, 0.33 left, stopped at 9 gives 8.35 - 2.97 = 5.38.
  p.realized = p.remain * exit + p.realized;
  const double tradeROI = round2(p.realized);
  closed->tradeROI = tradeROI;
  closed->trade = makeTrade(p, bar, i, exitPrice, tradeROI, exitReason);
  // The unrounded total goes to the ledger's equity; the trade and the metrics use the rounded
  // one.
  closed->realized = p.realized;
  return true;
}

// Assumes a <= b.
double clamp(double x, double a, double b) {
  if (x < a) return a;
  if (x > b) return b;
  return x;
}

// Each component lies in [0, 1] and the weights sum to 1. Example long: rsi 30, hist 0.2, histPrev
// -0.1, close 50 gives 0.45*0.5 + 0.25*0.004 + 0.2*1 + 0.1*1 = 0.526.
double entryConfidence(bool isShort, double rsi, double hist, double histPrev, double close) {
  const double hSlope = hist - histPrev;
  const double rcomp = isShort ? clamp((rsi - 60) / 20, 0, 1) : clamp((40 - rsi) / 20, 0, 1);
  // Closes below 1 are divided by 1, so a tiny price does not inflate the histogram ratio.
  const double priceUnit = close < 1 ? 1 : close;
  const double ratio = std::fabs(hist / priceUnit);
  const double hcomp = ratio > 1 ? 1 : ratio;
  const double scomp = isShort ? clamp(-hSlope * 1000, 0, 1) : clamp(hSlope * 1000, 0, 1);
  const double mc = (isShort ? hist < 0 : hist > 0) ? 1 : 0;
  return ((0.45 * rcomp + 0.25 * hcomp) + 0.2 * scomp) + 0.1 * mc;
}

bool entrySignal(const StrategyClass& s, const EntryBar& b, double th) {
  if (s.isShort) {
    // A short needs the histogram to cross from non-negative to negative with rsi at least 60; a
    // long needs the mirror crossing with rsi at most 40.
    return b.rsi >= 60 && b.histPrev >= 0 && b.hist < 0 && b.conf >= th;
  }
  if (s.isRefinedLong) {
    if (isGap(b.ema20) || isGap(b.ema50)) return false;
    // The negated comparison also rejects NaN averages, because every comparison with NaN is
    // false.
    if (!(b.ema20 >= kTrendFilter * b.ema50)) return false;
  }
  return b.rsi <= 40 && b.histPrev <= 0 && b.hist > 0 && b.conf >= th;
}

void recordClosedTrade(Ledger& ledger, ClosedTrade closed) {
  ledger.rois.push_back(closed.tradeROI);
  ledger.trades.push_back(std::move(closed.trade));
  ledger.equity = closed.realized + ledger.equity;
  if (ledger.equity > ledger.peak) ledger.peak = ledger.equity;
  // Drawdown is tracked only once the running peak is positive: equity 10 then -5 records 15.
  if (ledger.peak > 0 && ledger.peak - ledger.equity > ledger.dd) {
    ledger.dd = ledger.peak - ledger.equity;
  }
}

Metrics computeMetrics(const Ledger& ledger) {
  const int64_t n = static_cast<int64_t>(ledger.rois.size());
  int64_t wins = 0;
  double total = 0;
  for (double r : ledger.rois) {
    // A zero-ROI trade counts as a loss.
    if (r > 0) ++wins;
    // Sums per-trade rounded ROIs, so this can differ slightly from the ledger's equity.
    total = total + r;
  }
  Metrics m;
  m.Trades = n;
  m.Wins = wins;
  m.Losses = n - wins;
  m.WinRate = n > 0 ? round4(static_cast<double>(wins) / static_cast<double>(n)) : 0;
  m.RealizedROI = round2(total);
  m.MaxDrawdown = round2(ledger.dd);
  return m;
}

SeriesInputs computeInputs(std::span<const Candle> c) {
  SeriesInputs in;
  in.closes.reserve(c.size());
  for (const Candle& k : c) in.closes.push_back(k.Close);
  in.rsis = rsi(in.closes, 14);
  MACDSeries m = macd(in.closes, 12, 26, 9);
  in.sig = std::move(m.sig);
  in.hist = std::move(m.hist);
  in.ema20 = ema(in.closes, 20);
  in.ema50 = ema(in.closes, 50);
  return in;
}

SimResult simulate(std::span<const Candle> c, std::string_view strategy, double th) {
  if (c.size() < kMinCandles) return {};
  return simulateWith(c, computeInputs(c), strategy, th);
}

SimResult simulateWith(std::span<const Candle> c, const SeriesInputs& in,
                       std::string_view strategy, double th) {
  if (c.size() < kMinCandles) return {};
  const std::size_t n = c.size();
  // Every input series must match the candle count, or the run returns an empty result.
  if (in.closes.size() != n || in.rsis.size() != n || in.sig.size() != n ||
      in.hist.size() != n || in.ema20.size() != n || in.ema50.size() != n) {
    return {};
  }

  const StrategyClass s = classifyStrategy(strategy);
  RunParams params;
  if (!settleProfile(c, s, th, &params)) return {};

  Ledger ledger;
  pos p;
  bool open = false;
  const int64_t lastIdx = static_cast<int64_t>(n) - 1;
  for (int64_t i = kFirstBar; i <= lastIdx; ++i) {
    // Such a bar is skipped even while a position is open, so its prices never touch the position.
    if (!indicatorsPresent(in, i)) continue;

    if (open) {
      ClosedTrade closed;
      if (managePosition(p, c[i], i, lastIdx, params, &closed)) {
        recordClosedTrade(ledger, std::move(closed));
        open = false;
      }
      // A bar that closes a trade cannot also open one.
      continue;
    }

    EntryBar b;
    b.rsi = in.rsis[i];
    b.histPrev = in.hist[i - 1];
    b.hist = in.hist[i];
    b.ema20 = in.ema20[i];
    b.ema50 = in.ema50[i];
    b.conf = entryConfidence(s.isShort, b.rsi, b.hist, b.histPrev, in.closes[i]);
    if (entrySignal(s, b, th)) {
      // The new position is managed from the next usable bar, never on its entry bar.
      p = openPosition(s, c[i], i, in, b.conf, b.hist - b.histPrev);
      open = true;
    }
  }

  SimResult result;
  result.metrics = computeMetrics(ledger);
  result.trades = std::move(ledger.trades);
  return result;
}

}  // namespace corvane
