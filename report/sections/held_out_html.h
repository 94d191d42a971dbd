// The page's out-of-sample evidence: after the ranking, how much of its
// edge the pick keeps on the half of the window it was not picked on (the
// probability that it is overfit, with the histogram of its λ) and the
// rank correlation of the rows' halves.
#pragma once

#include <string>

#include "combo_figures.h"
#include "held_out_figures.h"
#include "walk_forward.h"

namespace corvane {

// The section "oos", drawn after the ranking.
std::string outOfSampleHTML(const OutOfSample& o);

}  // namespace corvane
