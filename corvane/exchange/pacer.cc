// The request pacer: a sliding window over the last start times, starts
// spread evenly over it, a rate that settles just under the exchange's limit
// and probes upward, and an in-flight cap from the recent latencies. See
// pacer.h for the guarantees.

#include "pacer.h"

#include <algorithm>
#include <cmath>

namespace corvane {

namespace {

// Starts that may share one window at rate r.
size_t startsPerWindow(double r) {
  return r < 1 ? 1 : static_cast<size_t>(std::floor(r));
}

// The window those starts share: one second, or one start's worth of time
// below one request per second (at most about 31 years, so that the
// arithmetic on times cannot overflow however small the rate).
int64_t windowMicros(double r) {
  if (r >= 1) return kMicrosPerSecond;
  const double micros = std::ceil(static_cast<double>(kMicrosPerSecond) / r);
  return static_cast<int64_t>(std::min(micros, 1e15));
}

// The even step between two starts: n starts per window + guard.
int64_t spacingMicros(const Pacer& p) {
  const size_t n = std::min(startsPerWindow(p.rate), p.starts.size());
  return (windowMicros(p.rate) + p.guardMicros) / static_cast<int64_t>(n);
}

double lowestRate(const Pacer& p) { return std::min(p.configuredRate, 1.0); }

// Applies the probes due by now: one start a second more after each quiet
// spell since the last change, as if they had been taken on time.
void recover(Pacer& p, int64_t now) {
  while (p.rate < p.configuredRate && now - p.lastChange >= p.probeMicros) {
    p.rate = std::min(p.configuredRate, std::floor(p.rate) + 1);
    p.lastChange += p.probeMicros;
    p.probing = true;
  }
}

// Recorded starts within the closed second that ends at t.
size_t startsInSecondUpTo(const Pacer& p, int64_t t) {
  const size_t kept = std::min(p.startCount, p.starts.size());
  size_t count = 0;
  for (size_t i = 0; i < kept; ++i) {
    const int64_t s = p.starts[(p.startCount - 1 - i) % p.starts.size()];
    if (s <= t && s >= t - kMicrosPerSecond) ++count;
  }
  return count;
}

int64_t longestRecentLatency(const Pacer& p) {
  const size_t n = std::min(p.latencyCount, p.latencies.size());
  int64_t longest = 0;
  for (size_t i = 0; i < n; ++i) longest = std::max(longest, p.latencies[i]);
  return longest;
}

}  // namespace

Pacer newPacer(double rate, int64_t now) {
  Pacer p;
  p.configuredRate = rate;
  p.rate = rate;
  p.lastChange = now;
  p.nextSlot = now;
  p.starts.assign(startsPerWindow(rate), 0);
  return p;
}

int64_t pacerNextStart(Pacer& p, int64_t now) {
  recover(p, now);
  const int64_t earliest = std::max(now, p.nextSlot);
  const size_t n = std::min(startsPerWindow(p.rate), p.starts.size());
  if (p.startCount < n) return earliest;
  // The n-th most recent start must lie more than window + guard back.
  const int64_t nthLast = p.starts[(p.startCount - n) % p.starts.size()];
  return std::max(earliest, nthLast + windowMicros(p.rate) + p.guardMicros + 1);
}

int pacerInFlightCap(Pacer& p, int64_t now) {
  recover(p, now);
  if (p.latencyCount == 0) return 1;
  const double seconds = static_cast<double>(longestRecentLatency(p)) / kMicrosPerSecond;
  const double cap = std::ceil(p.rate * seconds) + 1;
  return static_cast<int>(std::clamp(cap, 1.0, static_cast<double>(kMaxInFlight)));
}

namespace {

// Requests in flight that count against the cap: those not yet overdue.
int countedInFlight(const Pacer& p, int64_t now) {
  int counted = 0;
  for (int64_t startedAt : p.flying) counted += now - startedAt <= kOverdueMicros ? 1 : 0;
  return counted;
}

}  // namespace

int64_t pacerRoomAt(Pacer& p, int64_t now) {
  if (p.inFlight >= kMaxInFlight) return INT64_MAX;  // a completion frees a place
  if (countedInFlight(p, now) < pacerInFlightCap(p, now)) return now;
  int64_t earliest = INT64_MAX;
  for (int64_t startedAt : p.flying) {
    if (now - startedAt <= kOverdueMicros) {
      earliest = std::min(earliest, startedAt + kOverdueMicros + 1);
    }
  }
  return earliest;
}

bool pacerMayStart(Pacer& p, int64_t now) {
  return pacerRoomAt(p, now) <= now && pacerNextStart(p, now) <= now;
}

void pacerExtraStart(Pacer& p, int64_t now) {
  p.starts[p.startCount % p.starts.size()] = now;
  ++p.startCount;
  const int64_t step = spacingMicros(p);
  p.nextSlot = std::max(now + step / 2, std::min(p.nextSlot, now) + step);
}

void pacerStarted(Pacer& p, int64_t now) {
  pacerExtraStart(p, now);
  ++p.inFlight;
  p.flying.push_back(now);
}

void pacerFinished(Pacer& p, int64_t now, int64_t startedAt) {
  if (p.inFlight > 0) --p.inFlight;
  auto it = std::find(p.flying.begin(), p.flying.end(), startedAt);
  if (it != p.flying.end()) p.flying.erase(it);
  p.latencies[p.latencyCount % p.latencies.size()] = std::max<int64_t>(0, now - startedAt);
  ++p.latencyCount;
}

void pacerRateLimited(Pacer& p, int64_t now, int64_t startedAt) {
  recover(p, now);
  if (startedAt > p.lastSlowDown) {
    // The exchange refused the last of the starts it saw within a second.
    const size_t seen = startsInSecondUpTo(p, startedAt);
    const double under = seen > 1 ? static_cast<double>(seen - 1) : 0;
    p.rate = std::max(lowestRate(p), std::min(std::floor(p.rate) - 1, under));
    if (p.probing) p.probeMicros = std::min(kLongestProbeMicros, 2 * p.probeMicros);
    p.probing = false;
    p.lastSlowDown = now;
  }
  p.lastChange = now;  // the quiet spell starts again
}

double pacerRate(Pacer& p, int64_t now) {
  recover(p, now);
  return p.rate;
}

}  // namespace corvane
