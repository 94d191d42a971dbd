// The concurrent candle download: every series of the sweep requested
// through one libcurl multi handle on the run's thread, paced so that the
// exchange's rate limit holds, and written in grid order by a thread of its
// own.
//
// Promises, for a run at `rate` requests a second:
// - No closed one-second interval holds more than floor(rate) request starts
//   as the exchange sees them (redirect hops, rate-limited answers' resends
//   and the transport's own resends on a fresh connection count: each waits
//   for the pacer like any start); at most 32 requests are in flight (see
//   pacer.h).
// - Each series keeps the serial download's rules: three attempts, each
//   bounded by timeoutMs over its whole redirect chain (at most 10 hops,
//   followed here so that each hop is paced; the time a hop waits for the
//   pacer is the program's own and is not charged), a pause of attempt x
//   500 ms after a failed attempt that delays that series alone, and the
//   same error texts. An answer that signals the rate limit (status 429 or
//   code "50011") lowers the pace (see pacer.h) and is sent again without
//   costing an attempt, up to 10 times per page; later ones count as
//   failed attempts. A series of several pages (candle_paging.h) asks for
//   each next page as soon as the last one is answered, with attempts of
//   its own; every page is a request the pacer counts.
// - commitSeries sees every series once, in grid order, on the writer's
//   thread, as soon as all earlier ones are committed. Output that blocks
//   never stops the requests in flight from being served; while it cannot
//   keep up, the series waiting for it stay held, and no new request starts
//   once kSeriesHeld series or kSeriesHeldBytes bytes are held (a request
//   in flight counts as what it has received, or as the largest of the last
//   8 series when that is more), except the earliest series' own.
// - An answer's body is kept only until the series is archived (when the
//   run records an archive), as soon as its answer is final; series that a
//   stopped run archived are taken from there without a request. SIGINT
//   and SIGTERM are taken by the writer, so that a stopped run ends after
//   the write in progress.
// - Over HTTP/2 every request is a stream of one connection; over HTTP/1.1
//   the connections never outnumber the requests in flight and are reused.
#pragma once

#include <cstddef>

#include "series_commit.h"

namespace corvane {

// Series held at once at most: downloading, waiting for a retry, waiting
// for an earlier series or for the writer. Enough that a series stalled for
// its whole 20 s (and its pause) does not stop the others at 100 a second.
inline constexpr size_t kSeriesHeld = 4096;

// Bytes held before admissions and starts stop: about 1,700 normal series
// (300 candles, 14 KB), or three series of the most candles a 4 MiB answer
// can hold (7.7 MB each).
inline constexpr size_t kSeriesHeldBytes = size_t{24} << 20;

// Rate-limited answers per page that do not count as attempts.
inline constexpr int kFreeRateLimitedAnswers = 10;

// Downloads and commits every series of run at rate requests a second
// (0 < rate <= 1000), each request bounded by timeoutMs.
void downloadConcurrently(SweepRun& run, double rate, long timeoutMs);

}  // namespace corvane
