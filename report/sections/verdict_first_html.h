// The page's first words: the one verdict on the latest run (its pick, mean
// per trade with the interval adjusted for the choice, the word and the
// reason: page_verdict.h), and in the history the track record of following
// the page (track_record.h), with its chart. Formatting only.
#pragma once

#include <string>

#include "combo_figures.h"
#include "page_verdict.h"
#include "track_record.h"

namespace corvane {

// The block drawn right under the page's title.
std::string verdictFirstHTML(const PageVerdict& p, const Verdict& v);

// The section "track" of the history.
std::string trackRecordHTML(const TrackRecord& t, const Verdict& v);

// Their style sheet.
extern const char* const kVerdictFirstStyle;

}  // namespace corvane
