// The verdict on the page: what the ROI figures are (gross or net of a
// fee), the headline cards that name the best combination, the ranking of
// the combinations by mean trade ROI with how sure each mean is, and the
// tested window of each interval.
#pragma once

#include <cstdint>
#include <string>

#include "combo_figures.h"
#include "tally.h"

namespace corvane {

// "net of 0.05 % per side (0.5 ROI points per trade)" or "gross: before
// fees, funding and slippage".
std::string roiBasisText(const Verdict& v);

// The length of a tested window: "5 hours", "25 days", "3.1 days"; "" for 0.
std::string windowText(int64_t minutes);

// "1h · 12.5 days" (the interval escaped), or the interval alone when its
// window is unknown.
std::string intervalWithWindow(const Verdict& v, const std::string& interval);

// "Tested window of each interval …: 1m 5 hours · … · 2h 25 days."; "" when
// no interval's length is known.
std::string windowsText(const Verdict& v);

// The headline cards: the best combination that can be judged with its
// figures, the combinations compared, and the run's summed total labelled
// for what it is.
std::string verdictCardsHTML(const Report& r, const Verdict& v);

// The section "combos": every ranked row (up to kShownRankedRows) with its
// figures, its 90 % interval and the mark "too few to judge".
std::string rankingHTML(const Verdict& v);

// A ROI figure for a cell: "+6.07", or "—" when unknown.
std::string roiText(double v);

}  // namespace corvane
