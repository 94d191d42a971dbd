// The serial candle download: one request at a time in grid order, each
// series committed as soon as it is answered, and a pause after each good
// series.
#pragma once

#include "series_commit.h"

namespace corvane {

// Downloads and commits every series of run, each request bounded by
// timeoutMs.
void downloadSerially(SweepRun& run, long timeoutMs);

}  // namespace corvane
