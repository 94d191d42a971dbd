// The latest run's own sections of the page, drawn from its model and
// verdict: the summary with its headline cards, the problems of the inputs,
// the heatmaps, the symbols, the failed series, the trades and the input
// files.
#pragma once

#include <string>
#include <vector>

#include "combo_figures.h"
#include "market_move.h"
#include "tally.h"

namespace corvane {

// The summary: the headline, its cards and the market line (`market` is
// nullptr without an archive).
std::string summaryHTML(const Report& r, const Verdict& v, const MarketMoves* market);
// What the reader must know before trusting the figures; "" for none.
std::string problemsHTML(const std::vector<std::string>& problems);
std::string heatmapsHTML(const Report& r, const Verdict& v);
std::string symbolsHTML(const Report& r, const Verdict& v);
std::string failedHTML(const Report& r);
std::string tradesHTML(const Report& r, const Verdict& v);
// The input files and the runs they hold.
std::string inputHTML(const Report& r);

}  // namespace corvane
