// The page's one verdict. See page_verdict.h.

#include "page_verdict.h"

#include <cctype>
#include <cmath>

#include "format.h"
#include "mean_order.h"

namespace corvane {

namespace {

// A NaN figure prints as a dash instead of a number; any other value gets a sign and two decimals.
std::string points(double v) { return std::isnan(v) ? "—" : formatSigned(v, 2); }

std::string rowsText(int64_t n) { return formatCount(n) + (n == 1 ? " row" : " rows"); }

// The count of rounds is Chance × Rounds rounded to the nearest whole number. For example, Chance
// 0.5 over 10 rounds reads "5 of 10".
std::string chanceText(const PageVerdict& v) {
  return "chance alone makes the best of " + formatCount(v.JudgedRows) + " look this good in " +
         formatCount(std::llround(v.Chance * v.Rounds)) + " of " + formatCount(v.Rounds) +
         " rounds";
}

std::string trackText(const TrackPooled& t) {
  return "followed for " + formatCount(t.Runs) + (t.Runs == 1 ? " run: " : " runs: ") +
         points(t.Mean) + " per trade over " + formatCount(t.Trades) + " trades, 90 %: " +
         points(t.Low) + " … " + points(t.High);
}

// The exact means are compared only when at least kTrackTradesToJudge trades were followed and
// both the track's high sum and the pool's sum hold entries. A short track therefore never counts
// as below the pool.
bool trackBelowPool(const TrackPooled& t) {
  return t.Trades >= kTrackTradesToJudge && t.HighExact.Count > 0 && t.PoolExact.Count > 0 &&
         meanBelow(t.HighExact, t.PoolExact);
}

// The test is that the low bound's exact mean, net of CostUnits, lies above 0. It too needs
// kTrackTradesToJudge trades or more.
bool trackConfirms(const TrackPooled& t) {
  return t.Trades >= kTrackTradesToJudge && t.LowExact.Count > 0 &&
         netMeanAbove0(t.LowExact, t.CostUnits);
}

// Causes are joined in the order decideVerdict pushed them, with "; and " between them. TooFewRows
// adds no text because decideVerdict returns before reaching this case.
std::string noEdgeReason(const PageVerdict& v) {
  std::string out;
  for (const VerdictCause c : v.Causes) {
    if (!out.empty()) out += "; and ";
    switch (c) {
      case VerdictCause::IntervalReaches0:
        out += "the best of " + rowsText(v.JudgedRows) +
               " does no better than chance would: adjusted for that choice, its 90 % interval " +
               points(v.Low) + " … " + points(v.High) + " reaches 0 (" + chanceText(v) + ")";
        break;
      case VerdictCause::Overfit:
        out += "picked on half of the window, it is overfit with probability " +
               formatFixed(v.PBO, 2) + " (0.5 or more: no better than a row taken at random)";
        break;
      case VerdictCause::TrackBelowPool:
        out += "following the page did worse than a row taken at random: " + trackText(v.Track) +
               ", wholly below the pool's " + points(v.Track.PoolMean);
        break;
      case VerdictCause::TooFewRows:
        break;
    }
  }
  // The text always ends with a full stop, so it is never empty when its first letter is
  // capitalised.
  return out + ".";
}

std::string edgeReason(const PageVerdict& v) {
  std::string out = "the best of " + rowsText(v.JudgedRows) +
                    " stays above 0 after adjusting for that choice (90 %: " + points(v.Low) +
                    " … " + points(v.High) + "; " + chanceText(v) + ")";
  // The overfit clause appears only when PBO was computed.
  if (!std::isnan(v.PBO)) {
    out += ", and is overfit with probability " + formatFixed(v.PBO, 2) + ", below 0.5";
  }
  if (!v.HasTrack) return out + "; an edge in this run's window only, not yet followed.";
  out += "; " + trackText(v.Track);
  if (v.TrackConfirmed) return out + ": following the page has confirmed it.";
  // A track that exists but did not confirm is split into two wordings: too few trades followed,
  // or an interval that reaches 0.
  if (v.Track.Trades < kTrackTradesToJudge) {
    return out + ": not yet confirmed (fewer than " + formatCount(kTrackTradesToJudge) +
           " trades followed).";
  }
  return out + ": not confirmed (the interval reaches 0).";
}

}  // namespace

PageVerdict decideVerdict(const VerdictInputs& in) {
  PageVerdict v;
  const Verdict& ranking = *in.Ranking;
  v.Net = ranking.HasFee;
  // This counts the leading rows that can be judged, stopping at the first TooFew row. It relies
  // on the ranking placing judged rows first.
  for (const ComboFigures& f : ranking.Ranked) {
    if (f.TooFew) break;
    ++v.JudgedRows;
  }
  if (v.JudgedRows > 0) {
    // When JudgedRows is above 0, the front row can be judged, so it is the pick.
    const ComboFigures& pick = ranking.Ranked.front();
    v.Pick = rowName(pick);
    v.Mean = pick.MeanTradeROI;
  }
  // A track record with no pooled trades is treated the same as having none.
  if (in.Track != nullptr && in.Track->Pooled.Trades > 0) {
    v.HasTrack = true;
    v.Track = in.Track->Pooled;
  }
  // With fewer than 2 judged rows, Low, High, Chance, Rounds and PBO keep their NaN or 0 defaults,
  // and Causes holds only TooFewRows.
  if (v.JudgedRows < 2) {
    v.Word = kTooLittleToTell;
    v.Causes.push_back(VerdictCause::TooFewRows);
    v.Reason = (v.JudgedRows == 0 ? std::string("No row") : std::string("Only 1 row")) +
               " can be judged (" + formatCount(kMinTradesToJudge) + " trades on " +
               formatCount(kMinSymbolsToJudge) +
               " symbols or more): there is no best of many to judge.";
    return v;
  }
  v.Low = in.Choice.Low;
  v.High = in.Choice.High;
  v.Chance = in.Choice.Chance;
  v.Rounds = in.Choice.Rounds;
  v.PBO = in.PBO;
  // An interval that could not be computed counts the same as one that reaches 0.
  if (!in.Choice.Computed || in.Choice.ReachesZero) {
    v.Causes.push_back(VerdictCause::IntervalReaches0);
  }
  // A NaN PBO never counts as overfit.
  if (!std::isnan(v.PBO) && v.PBO >= kOverfitLimit) v.Causes.push_back(VerdictCause::Overfit);
  if (v.HasTrack && trackBelowPool(v.Track)) v.Causes.push_back(VerdictCause::TrackBelowPool);
  if (!v.Causes.empty()) {
    v.Word = kNoEdge;
    v.Reason = noEdgeReason(v);
    // Casting to unsigned char keeps toupper defined for bytes above 127, such as the first byte
    // of a multi-byte character.
    v.Reason[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(v.Reason[0])));
    return v;
  }
  v.Word = kEdge;
  // TrackConfirmed is set before edgeReason runs because edgeReason reads it.
  v.TrackConfirmed = v.HasTrack && trackConfirms(v.Track);
  v.Reason = edgeReason(v);
  v.Reason[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(v.Reason[0])));
  return v;
}

}  // namespace corvane
