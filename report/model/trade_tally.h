// Adding one trade line to a run's tally: its figures per run, per
// combination, per series and per exit reason, its place in its series'
// window and, when asked, its keeping for the walk-forward. Used by the
// reading of trades files in tally.cc.
#pragma once

#include "tally.h"

namespace corvane {

// A trade's realized ROI is taken net of costs (in place: the trade goes on
// to OnTrade net); it wins when that is above 0.
void addTrade(Report& r, TradeLine& t);

}  // namespace corvane
