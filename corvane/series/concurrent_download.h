// The concurrent candle download: every series of the sweep requested
// through one libcurl multi handle on the run's thread, paced so that the
// exchange's rate limit holds, and written in grid order.
//
// Promises, for a run at `rate` requests a second:
// - No closed one-second interval holds more than floor(rate) request starts
//   as the exchange sees them (redirect hops, rate-limited answers' resends
//   and the transport's own resends on a fresh connection count); at most 32
//   requests are in flight (see pacer.h).
// - Each series keeps the serial download's rules: three attempts, each
//   bounded by timeoutMs over its whole redirect chain (at most 10 hops,
//   followed here so that each hop is paced), a pause of attempt x 500 ms
//   after a failed attempt that delays that series alone, and the same error
//   texts. An answer that signals the rate limit (status 429 or code
//   "50011") halves the pace and is sent again without costing an attempt,
//   up to 10 times per series; later ones count as failed attempts.
// - commitSeries sees every series once, in grid order, as soon as all
//   earlier ones are committed; at most kSeriesHeld series are held at once.
// - Over HTTP/2 every request is a stream of one connection; over HTTP/1.1
//   the connections never outnumber the requests in flight and are reused.
#pragma once

#include <cstddef>

#include "series_commit.h"

namespace corvane {

// Series held at once: downloading, waiting for a retry or waiting for an
// earlier series to be written.
inline constexpr size_t kSeriesHeld = 64;

// Rate-limited answers per series that do not count as attempts.
inline constexpr int kFreeRateLimitedAnswers = 10;

// Downloads and commits every series of run at rate requests a second
// (0 < rate <= 1000), each request bounded by timeoutMs.
void downloadConcurrently(SweepRun& run, double rate, long timeoutMs);

}  // namespace corvane
