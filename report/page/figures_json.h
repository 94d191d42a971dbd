// The page's figures as one JSON document (-json FILE), for a trader's
// script, a notebook or an alert: the latest run's ranking with its halves,
// the rank correlation of the halves, the probability that the pick is
// overfit, the page's one verdict, the track record of following it, the
// walk-forward across runs and the history's per-run figures.
// ROI figures are numbers in ROI points, net when the page is; a figure that
// does not exist is null. Written with the sweep's own JSON writer, byte for
// byte the same for the same inputs.
#pragma once

#include <string>
#include <vector>

#include "combo_figures.h"
#include "held_out_figures.h"
#include "run_history.h"
#include "page_verdict.h"
#include "track_record.h"
#include "walk_forward.h"

namespace corvane {

struct FiguresInput {
  const Report* Latest = nullptr;
  const Verdict* Ranking = nullptr;
  const OutOfSample* Held = nullptr;
  const WalkForward* Walk = nullptr;        // nullptr with one run
  const std::vector<RunPoint>* Runs = nullptr;  // oldest first
  const PageVerdict* Judged = nullptr;      // the page's one verdict
  const TrackRecord* Track = nullptr;       // nullptr with one run
};

std::string figuresJSON(const FiguresInput& in);

}  // namespace corvane
