// Tests of the request pacer with a fake clock: the window bound over
// random schedules and at its exact boundary, the halving on rate-limit
// answers, the stepwise recovery and the in-flight cap.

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

TEST(PacerTest, WindowBoundaryAndFullThroughput) {
  // Two starts a second, no guard: starts at 0 and 0.5 s leave the next
  // one until just after 1 s; a start at exactly 1 s would share the closed
  // interval [0, 1 s] with the first.
  Pacer p = newPacer(2, 0);
  p.guardMicros = 0;
  p.latencies[0] = 0;
  p.latencyCount = 1;  // instant answers: the in-flight cap stays out of the way
  pacerStarted(p, 0);
  pacerFinished(p, 0, 0);
  EXPECT_EQ(pacerNextStart(p, 1), 1);
  pacerStarted(p, 500 * kMilli);
  pacerFinished(p, 500 * kMilli, 500 * kMilli);
  EXPECT_EQ(pacerNextStart(p, 600 * kMilli), kSecond + 1);
  EXPECT_FALSE(pacerMayStart(p, kSecond));
  EXPECT_TRUE(pacerMayStart(p, kSecond + 1));

  // Starting whenever allowed, with instant answers, 20 a second and the
  // default guard make bursts of 20 every 1.020001 s: ten of them by 10 s.
  Pacer q = newPacer(20, 0);
  int starts = 0;
  for (int64_t now = 0; now <= 10 * kSecond; now = pacerNextStart(q, now + 1)) {
    while (pacerMayStart(q, now)) {
      pacerStarted(q, now);
      pacerFinished(q, now, now);
      ++starts;
    }
  }
  EXPECT_EQ(starts, 200);
}

TEST(PacerTest, RateLimitAnswerHalvesOncePerRound) {
  Pacer p = newPacer(20, 0);
  pacerStarted(p, 0);
  pacerStarted(p, 10 * kMilli);
  pacerStarted(p, 20 * kMilli);
  pacerFinished(p, 100 * kMilli, 0);
  pacerRateLimited(p, 100 * kMilli, 0);
  EXPECT_EQ(pacerRate(p, 100 * kMilli), 10);
  // Sent at the old rate: no second halving.
  pacerFinished(p, 120 * kMilli, 10 * kMilli);
  pacerRateLimited(p, 120 * kMilli, 10 * kMilli);
  EXPECT_EQ(pacerRate(p, 120 * kMilli), 10);
  // The window shrinks at once: ten starts in the last second block an
  // eleventh until a second after the oldest of them.
  for (int i = 0; i < 8; ++i) pacerStarted(p, 200 * kMilli + i);
  EXPECT_EQ(pacerNextStart(p, 300 * kMilli), 10 * kMilli + kSecond + kPacerGuardMicros + 1);
  // Sent after the halving: halves again, down to one a second at most.
  pacerRateLimited(p, 400 * kMilli, 200 * kMilli);
  EXPECT_EQ(pacerRate(p, 400 * kMilli), 5);
  for (int i = 0; i < 5; ++i) pacerRateLimited(p, 500 * kMilli + i, 500 * kMilli + i);
  EXPECT_EQ(pacerRate(p, 600 * kMilli), 1);

  Pacer slow = newPacer(0.5, 0);
  pacerRateLimited(slow, 5 * kSecond, 1);
  EXPECT_EQ(pacerRate(slow, 5 * kSecond), 0.5);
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

TEST(PacerTest, RateRecoversStepwiseAfterQuietSeconds) {
  Pacer p = newPacer(20, 0);
  pacerStarted(p, 0);
  const int64_t t = 3 * kSecond;
  pacerRateLimited(p, t, 0);
  struct Case {
    int64_t at;
    double rate;
  };
  // A tenth of the configured rate (2) per full quiet second.
  const Case cases[] = {{t, 10},
                        {t + kSecond - 1, 10},
                        {t + kSecond, 12},
                        {t + 2 * kSecond + 500 * kMilli, 14}};
  for (const Case& c : cases) EXPECT_EQ(pacerRate(p, c.at), c.rate) << c.at - t;
  // A rate-limit answer to a request sent before the halving does not halve
  // again, but the quiet spell starts over.
  pacerRateLimited(p, t + 2 * kSecond + 500 * kMilli, 0);
  EXPECT_EQ(pacerRate(p, t + 3 * kSecond + 400 * kMilli), 14);
  EXPECT_EQ(pacerRate(p, t + 3 * kSecond + 500 * kMilli), 16);
  EXPECT_EQ(pacerRate(p, t + 5 * kSecond + 500 * kMilli), 20);
  EXPECT_EQ(pacerRate(p, t + 60 * kSecond), 20);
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
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(pacerMayStart(p, 100 * kMilli));
    pacerStarted(p, 100 * kMilli);
  }
  EXPECT_FALSE(pacerMayStart(p, 100 * kMilli));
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
