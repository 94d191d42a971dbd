// The market over the window of the run, as the page shows it: one line
// beside the best combination (how holding its interval's symbols did) and
// the section "The market over each window", one row per interval.
#pragma once

#include <string>

#include "combo_figures.h"
#include "market_move.h"

namespace corvane {

// The line under the headline cards: the median buy-and-hold move of the
// symbols at the interval of the best combination that can be judged and
// how many rose; without an archive (market == nullptr), how to get it.
// "" with an archive when no combination can be judged or its interval has
// no move.
std::string marketLineHTML(const MarketMoves* market, const Verdict& v);

// The section "market" (one row per interval, shortest first); "" without
// an archive or when no series had a move.
std::string marketSectionHTML(const MarketMoves* market);
bool hasMarketSection(const MarketMoves* market);

}  // namespace corvane
