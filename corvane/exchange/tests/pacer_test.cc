// Tests of the request pacer with a fake clock: the window bound over
// random schedules and at its exact boundary, the even steps, the rate that
// settles under the exchange's limit and probes upward, and the in-flight
// cap.

#include "pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace corvane {
namespace {

constexpr int64_t kSecond = kMicrosPerSecond;
constexpr int64_t kMilli = 1000;

struct Flight {
  int64_t startedAt;
  int64_t endsAt;
};

// Drives a pacer like an event loop for `duration`: starts whatever it
// allows, completes requests after random latencies, answers some with the
// rate-limit signal, and jumps to the next moment something can happen
// (often exactly the earliest start the window allows). Returns the starts.
std::vector<int64_t> randomSchedule(Pacer& p, std::mt19937_64& rng, int64_t duration) {
  std::uniform_int_distribution<int64_t> latency(0, 300 * kMilli);
  std::uniform_int_distribution<int> percent(0, 99);
  std::vector<int64_t> starts;
  std::vector<Flight> flying;
  int64_t now = 0;
  while (now < duration) {
    while (pacerMayStart(p, now)) {
      pacerStarted(p, now);
      starts.push_back(now);
      flying.push_back({now, now + latency(rng)});
    }
    // Below the cap the next start is an event; a random step now and
    // then moves the clock off the exact boundaries.
    int64_t next = INT64_MAX;
    if (p.inFlight < pacerInFlightCap(p, now)) next = pacerNextStart(p, now);
    if (percent(rng) < 30) next = std::min(next, now + 1 + latency(rng) / 4);
    for (const Flight& f : flying) next = std::min(next, f.endsAt);
    now = std::max(now + 1, next);
    for (auto it = flying.begin(); it != flying.end();) {
      if (it->endsAt > now) {
        ++it;
        continue;
      }
      pacerFinished(p, now, it->startedAt);
      if (percent(rng) < 3) pacerRateLimited(p, now, it->startedAt);
      it = flying.erase(it);
    }
  }
  return starts;
}

TEST(PacerTest, NoSecondEverHoldsMoreStartsThanTheRate) {
  const double rates[] = {0.5, 1, 3, 15.25, 20, 1000};
  std::mt19937_64 rng(20261217);
  for (const int64_t guard : {int64_t{0}, kPacerGuardMicros}) {
    for (const double rate : rates) {
      for (int round = 0; round < 5; ++round) {
        Pacer p = newPacer(rate, 0);
        p.guardMicros = guard;
        const std::vector<int64_t> starts = randomSchedule(p, rng, 20 * kSecond);
        ASSERT_GT(starts.size(), 5u) << rate;
        if (rate >= 1) {
          // Any n + 1 consecutive starts span more than a second (plus the
          // guard), so no closed one-second interval holds n + 1.
          const size_t n = static_cast<size_t>(std::floor(rate));
          for (size_t i = 0; i + n < starts.size(); ++i) {
            ASSERT_GT(starts[i + n] - starts[i], kSecond + guard)
                << "rate " << rate << " guard " << guard << " start " << i;
          }
        } else {
          for (size_t i = 0; i + 1 < starts.size(); ++i) {
            ASSERT_GT(starts[i + 1] - starts[i], 2 * kSecond + guard) << i;
          }
        }
      }
    }
  }
}

TEST(PacerTest, WindowBoundaryAndEvenSteps) {
  // Two starts a second, no guard: starts at 0 and 0.5 s leave the next
  // one until just after 1 s; a start at exactly 1 s would share the closed
  // interval [0, 1 s] with the first.
  Pacer p = newPacer(2, 0);
  p.guardMicros = 0;
  p.latencies[0] = 0;
  p.latencyCount = 1;  // instant answers: the in-flight cap stays out of the way
  pacerStarted(p, 0);
  pacerFinished(p, 0, 0);
  EXPECT_EQ(pacerNextStart(p, 1), 500 * kMilli);  // half a second: the even step
  pacerStarted(p, 500 * kMilli);
  pacerFinished(p, 500 * kMilli, 500 * kMilli);
  EXPECT_EQ(pacerNextStart(p, 600 * kMilli), kSecond + 1);
  EXPECT_FALSE(pacerMayStart(p, kSecond));
  EXPECT_TRUE(pacerMayStart(p, kSecond + 1));

  // Starting whenever allowed, with instant answers, 20 a second and the
  // default guard: one start every (1 s + 10 ms) / 20 = 50.5 ms, never a
  // burst, 199 of them by 10 s (the window's own microsecond adds 10 µs).
  Pacer q = newPacer(20, 0);
  std::vector<int64_t> starts;
  for (int64_t now = 0; now <= 10 * kSecond; now = pacerNextStart(q, now + 1)) {
    while (pacerMayStart(q, now)) {
      pacerStarted(q, now);
      pacerFinished(q, now, now);
      starts.push_back(now);
    }
  }
  ASSERT_EQ(starts.size(), 199u);
  for (size_t i = 1; i < starts.size(); ++i) {
    EXPECT_GE(starts[i] - starts[i - 1], 50500) << i;
    EXPECT_LE(starts[i] - starts[i - 1], 50501) << i;
  }
}

TEST(PacerTest, LateStartLetsTheNextComeUpToHalfAStepEarly) {
  Pacer p = newPacer(10, 0);  // steps of 101 ms
  p.latencies[0] = 0;
  p.latencyCount = 1;
  pacerStarted(p, 0);
  pacerFinished(p, 0, 0);
  EXPECT_EQ(pacerNextStart(p, 0), 101 * kMilli);
  pacerStarted(p, 103 * kMilli);  // 2 ms late: the next slot keeps its place
  pacerFinished(p, 103 * kMilli, 103 * kMilli);
  EXPECT_EQ(pacerNextStart(p, 103 * kMilli), 202 * kMilli);
  pacerStarted(p, 400 * kMilli);  // long after: at most half a step is made up
  pacerFinished(p, 400 * kMilli, 400 * kMilli);
  EXPECT_EQ(pacerNextStart(p, 400 * kMilli), 450500);
}

// Starts every 50 ms from 0 until (and including) `until`.
void startEvery50ms(Pacer& p, int64_t from, int64_t until) {
  for (int64_t t = from; t <= until; t += 50 * kMilli) pacerStarted(p, t);
}

TEST(PacerTest, RateLimitSettlesJustUnderWhatTheExchangeSaw) {
  Pacer p = newPacer(20, 0);
  // 16 starts within the second up to 750 ms; the exchange refused the last.
  startEvery50ms(p, 0, 750 * kMilli);
  startEvery50ms(p, 800 * kMilli, 850 * kMilli);
  pacerRateLimited(p, 830 * kMilli, 750 * kMilli);
  EXPECT_EQ(pacerRate(p, 830 * kMilli), 15);
  // Sent at the old rate: no second lowering.
  pacerRateLimited(p, 900 * kMilli, 800 * kMilli);
  EXPECT_EQ(pacerRate(p, 900 * kMilli), 15);
  // The window shrinks at once: fifteen starts in the last second block a
  // sixteenth until a second after the oldest of them.
  EXPECT_EQ(pacerNextStart(p, 900 * kMilli), 150 * kMilli + kSecond + kPacerGuardMicros + 1);
  // Sent after the lowering and refused again: one less, however few the
  // starts it met; down to one a second at most.
  pacerStarted(p, 2 * kSecond);
  pacerRateLimited(p, 2 * kSecond + 1, 2 * kSecond);
  EXPECT_EQ(pacerRate(p, 2 * kSecond + 1), 1);
  startEvery50ms(p, 3 * kSecond, 3 * kSecond + 500 * kMilli);
  pacerRateLimited(p, 4 * kSecond, 3 * kSecond + 500 * kMilli);
  EXPECT_EQ(pacerRate(p, 4 * kSecond), 1);

  Pacer slow = newPacer(0.5, 0);
  pacerStarted(slow, 0);
  pacerRateLimited(slow, 5 * kSecond, 1);
  EXPECT_EQ(pacerRate(slow, 5 * kSecond), 0.5);
  Pacer between = newPacer(1.5, 0);
  pacerStarted(between, 0);
  pacerRateLimited(between, 1, 0);
  EXPECT_EQ(pacerRate(between, 1), 1);
}

TEST(PacerTest, SlowRatesSpaceSingleStarts) {
  Pacer p = newPacer(0.5, 0);
  p.guardMicros = 0;
  pacerStarted(p, 0);
  pacerFinished(p, 1, 0);
  EXPECT_EQ(pacerNextStart(p, 1), 2 * kSecond + 1);
  // However small the rate, the next start is far off and no time overflows.
  Pacer tiny = newPacer(1e-300, 0);
  pacerStarted(tiny, 0);
  EXPECT_GT(pacerNextStart(tiny, 1), int64_t{1000000000000000});
}

TEST(PacerTest, RateProbesUpwardOneStepPerQuietSpell) {
  Pacer p = newPacer(20, 0);
  startEvery50ms(p, 0, 700 * kMilli);  // 15 starts
  const int64_t t = kSecond;
  pacerRateLimited(p, t, 700 * kMilli);
  struct Case {
    int64_t at;
    double rate;
  };
  // One start a second more after every 10 quiet seconds.
  const Case cases[] = {{t, 14},
                        {t + 10 * kSecond - 1, 14},
                        {t + 10 * kSecond, 15},
                        {t + 25 * kSecond, 16}};
  for (const Case& c : cases) EXPECT_EQ(pacerRate(p, c.at), c.rate) << c.at - t;
  // A refused probe drops back one step and doubles the quiet spell.
  const int64_t u = t + 25 * kSecond;
  startEvery50ms(p, u - 800 * kMilli, u - 50 * kMilli);
  pacerRateLimited(p, u, u - 50 * kMilli);
  EXPECT_EQ(pacerRate(p, u + 19 * kSecond), 15);
  EXPECT_EQ(pacerRate(p, u + 20 * kSecond), 16);
  // A rate-limit answer to a request sent before the lowering does not
  // lower it again, but the quiet spell starts over.
  pacerRateLimited(p, u + 21 * kSecond, u - 50 * kMilli);
  EXPECT_EQ(pacerRate(p, u + 40 * kSecond), 16);
  EXPECT_EQ(pacerRate(p, u + 41 * kSecond), 17);
  // Never beyond the configured rate.
  EXPECT_EQ(pacerRate(p, u + 1000 * kSecond), 20);
}

TEST(PacerTest, InFlightCapFollowsRateAndLatency) {
  struct Case {
    double rate;
    std::vector<int64_t> latencies;  // completed requests, oldest first
    int cap;
  };
  const Case cases[] = {
      {20, {}, 1},                          // nothing measured yet
      {20, {1 * kMilli}, 2},                // ceil(0.02) + 1
      {20, {100 * kMilli}, 3},              // ceil(2) + 1
      {20, {99 * kMilli}, 3},               // ceil(1.98) + 1
      {20, {130 * kMilli}, 4},              // ceil(2.6) + 1
      {20, {500 * kMilli, 50 * kMilli}, 11},  // the longest recent latency counts
      // ... of the last eight only.
      {20, {500 * kMilli, 50 * kMilli, 50 * kMilli, 50 * kMilli, 50 * kMilli,
            50 * kMilli, 50 * kMilli, 50 * kMilli, 50 * kMilli}, 2},
      {1000, {100 * kMilli}, 32},           // at most 32
      {20, {20 * kSecond}, 32},
      {0.5, {1 * kSecond}, 2},
  };
  for (const Case& c : cases) {
    Pacer p = newPacer(c.rate, 0);
    int64_t now = 0;
    for (const int64_t latency : c.latencies) {
      pacerStarted(p, now);
      now += latency;
      pacerFinished(p, now, now - latency);
    }
    EXPECT_EQ(pacerInFlightCap(p, now), c.cap) << c.rate << " " << c.latencies.size();
  }

  // The cap holds starts back even when the window would allow them.
  Pacer p = newPacer(20, 0);
  EXPECT_TRUE(pacerMayStart(p, 0));
  pacerStarted(p, 0);
  EXPECT_FALSE(pacerMayStart(p, 1));
  pacerFinished(p, 100 * kMilli, 0);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(pacerMayStart(p, i * 100 * kMilli));
    pacerStarted(p, i * 100 * kMilli);
  }
  EXPECT_EQ(pacerNextStart(p, 400 * kMilli), 400 * kMilli);
  EXPECT_FALSE(pacerMayStart(p, 400 * kMilli));
  // A request in flight for over a second (a stalled answer) leaves its
  // place to the others, up to 32 in flight.
  EXPECT_EQ(pacerRoomAt(p, 400 * kMilli), 100 * kMilli + kSecond + 1);
  EXPECT_TRUE(pacerMayStart(p, 100 * kMilli + kSecond + 1));
  Pacer q = newPacer(1000, 0);
  for (int i = 0; i < kMaxInFlight; ++i) pacerStarted(q, i * kMilli);
  EXPECT_EQ(pacerRoomAt(q, 10 * kSecond), INT64_MAX);
  pacerFinished(q, 10 * kSecond, 5 * kMilli);
  EXPECT_EQ(pacerRoomAt(q, 10 * kSecond), 10 * kSecond);
}

// A request the transport sent again takes a place in the window but
// not a second place in flight.
TEST(PacerTest, ExtraStartCountsInTheWindowOnly) {
  Pacer p = newPacer(2, 0);
  pacerStarted(p, 0);
  pacerExtraStart(p, 1 * kMilli);
  EXPECT_EQ(p.inFlight, 1);
  EXPECT_EQ(pacerNextStart(p, 2 * kMilli), kSecond + kPacerGuardMicros + 1);
  pacerFinished(p, 5 * kMilli, 0);
  EXPECT_EQ(p.inFlight, 0);
}

}  // namespace
}  // namespace corvane
