// The request pacer of the concurrent candle download: decides when the next
// request may start so that the exchange's rate limit is respected.
//
// Plain data and free functions; the caller passes the time in (microseconds
// on a monotonic clock) and does the waiting itself, so the rules can be
// exercised with a fake clock. What it promises:
//
// - Window: with n = max(1, floor(rate)), no n + 1 starts ever lie within
//   window + guard of each other, where window is one second (or 1/rate
//   seconds below one request per second). So every closed interval of one
//   second [t, t + 1 s] holds at most floor(configured rate) starts: starts
//   at t and at t + 1000 ms count as the same second. The guard (10 ms by
//   default) keeps the bound true as the exchange sees it, arrival times
//   jittered by the network, at a cost of 1% of the throughput. A fractional
//   rate above 1 thus acts as its whole part.
// - Even pacing: the starts are spread over the window, one every
//   (window + guard) / n, rather than sent in bursts. A start that came late
//   lets the next one come up to half a step early, so that the loop's own
//   delays do not add up; the window above still holds.
// - Rate limit: the first rate-limit answer to a request that started after
//   the last slow-down sets the rate to one start less than the starts the
//   exchange saw in the second up to that request (never below
//   min(configured, 1) per second): just under the rate at which the
//   exchange began to refuse. Answers to requests sent at the old rate do
//   not lower it again. After a quiet spell the rate probes one start a
//   second higher, up to the configured rate; a probe that meets the limit
//   again drops back by one and doubles the quiet spell before the next
//   (10 s at first, at most 160 s).
// - In flight: at most ceil(rate x latency) + 1 requests, between 1 and 32,
//   where latency is the longest of the last 8 completed requests (1 before
//   the first completes): one more than the average number in flight at
//   that rate, so that a slow answer does not hold up the schedule. A
//   request in flight for more than a second (a stalled answer, which may
//   take the whole 20 s) no longer counts against that cap, only against
//   the 32.
//
// Memory: the start times of the last floor(configured rate) starts (at most
// 1000) and of the requests in flight (at most 32), and eight latencies.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int kMaxInFlight = 32;
constexpr int64_t kPacerGuardMicros = 10000;
constexpr int64_t kFirstProbeMicros = 10 * kMicrosPerSecond;
constexpr int64_t kLongestProbeMicros = 160 * kMicrosPerSecond;
constexpr int64_t kOverdueMicros = kMicrosPerSecond;

struct Pacer {
  double configuredRate = 0;  // starts per second the run may make
  double rate = 0;            // current rate, lowered by rate-limit answers
  int64_t guardMicros = kPacerGuardMicros;

  // Start times, a ring of floor(configuredRate) (at least 1) entries;
  // starts[(next + i) % size] is the i-th oldest once the ring is full.
  std::vector<int64_t> starts;
  size_t startCount = 0;  // starts recorded, also beyond the ring's size
  int64_t nextSlot = 0;   // the earliest start that even pacing allows

  int64_t lastSlowDown = INT64_MIN;  // when the rate was last lowered
  int64_t lastChange = 0;            // last lowering or probe step
  int64_t probeMicros = kFirstProbeMicros;  // quiet spell before a probe
  bool probing = false;  // the rate was raised since the last lowering

  int inFlight = 0;
  std::vector<int64_t> flying;  // start times of the requests in flight
  std::array<int64_t, 8> latencies{};  // the last completions, a ring
  size_t latencyCount = 0;
};

// A pacer for rate starts per second (> 0), created at time now.
Pacer newPacer(double rate, int64_t now);

// The earliest time, now or later, at which the window and the even pacing
// allow a start. Ignores the in-flight cap: a full pipeline frees up on a
// completion.
int64_t pacerNextStart(Pacer& p, int64_t now);

// The most requests that may be in flight at once at the current rate.
int pacerInFlightCap(Pacer& p, int64_t now);

// The earliest time, now or later, at which the requests in flight leave
// room for another (INT64_MAX: not before one of them completes).
int64_t pacerRoomAt(Pacer& p, int64_t now);

// Whether a request may start at now: the window allows it and the
// requests in flight leave room.
bool pacerMayStart(Pacer& p, int64_t now);

// Records a start at now (the caller has checked pacerMayStart).
void pacerStarted(Pacer& p, int64_t now);

// Records a start at now by a request already in flight (the transport
// sends it again on a fresh connection; the caller has checked
// pacerNextStart): it counts against the window only.
void pacerExtraStart(Pacer& p, int64_t now);

// Records the completion, at now, of the request that started at
// startedAt, whatever its outcome.
void pacerFinished(Pacer& p, int64_t now, int64_t startedAt);

// Records that the request started at startedAt was answered with the
// exchange's rate-limit signal (call it after pacerFinished).
void pacerRateLimited(Pacer& p, int64_t now, int64_t startedAt);

// The current rate after applying the probes due by now.
double pacerRate(Pacer& p, int64_t now);

}  // namespace corvane
