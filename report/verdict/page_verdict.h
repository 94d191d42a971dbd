// The one verdict the page opens with, for the latest run: its pick (the
// ranking's first row that can be judged), the pick's mean per trade with
// the interval adjusted for choosing it among the rows (best_of_n.h), and
// one of three words by this rule:
//   "Too little to tell"  fewer than 2 rows can be judged;
//   "No edge"             the adjusted interval reaches 0 or below, or the
//                         probability that the pick is overfit is 0.5 or
//                         more, or a track record (track_record.h) of at
//                         least kTrackTradesToJudge trades has its 90 %
//                         interval wholly below the pool's mean;
//   "Edge"                otherwise; with a track record, whether following
//                         the page confirmed it (its 90 % interval wholly
//                         above 0 over kTrackTradesToJudge trades or more).
// The reason comes in words, the same on the page and in -json.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "best_of_n.h"
#include "combo_figures.h"
#include "track_record.h"

namespace corvane {

inline constexpr int64_t kTrackTradesToJudge = 100;
inline constexpr double kOverfitLimit = 0.5;

inline constexpr const char* kTooLittleToTell = "Too little to tell";
inline constexpr const char* kNoEdge = "No edge";
inline constexpr const char* kEdge = "Edge";

// Which parts of the rule hold.
enum class VerdictCause {
  TooFewRows,        // fewer than 2 rows can be judged
  IntervalReaches0,  // the adjusted interval reaches 0 or below
  Overfit,           // PBO ≥ 0.5
  TrackBelowPool,    // the track record's interval wholly below the pool's mean
};

struct PageVerdict {
  std::string Word;    // one of the three above
  std::string Reason;  // in words
  std::vector<VerdictCause> Causes;
  std::string Pick;    // "" when no row can be judged
  int64_t JudgedRows = 0;
  double Mean = std::numeric_limits<double>::quiet_NaN();
  double Low = std::numeric_limits<double>::quiet_NaN(), High = std::numeric_limits<double>::quiet_NaN();
  double Chance = std::numeric_limits<double>::quiet_NaN();
  int Rounds = 0;  // of the adjusted interval's bootstrap
  double PBO = std::numeric_limits<double>::quiet_NaN();  // NaN when not computed
  bool Net = false;
  bool HasTrack = false;        // a pick of an earlier run had a new trade
  bool TrackConfirmed = false;  // Edge only
  TrackPooled Track;
};

struct VerdictInputs {
  const Verdict* Ranking = nullptr;
  ChoiceFigures Choice;
  double PBO = std::numeric_limits<double>::quiet_NaN();
  const TrackRecord* Track = nullptr;  // nullptr with one run
};

PageVerdict decideVerdict(const VerdictInputs& in);

}  // namespace corvane
