// Which series get a chart. By default, for each combination given (those
// with a section of their own on the page), its best and worst series by
// the model's realized ROI (net when a fee is set) among the series it traded, drawn with that combination's
// trades; each series asked for by name is drawn with the trades of every
// combination that traded it. One chart per series, at most kMaxCharts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tally.h"

namespace corvane {

inline constexpr size_t kMaxCharts = 24;

struct SeriesRef {
  std::string InstID;
  std::string Interval;
  auto operator<=>(const SeriesRef&) const = default;
};

// "INST_ID/INTERVAL" split at its last "/"; false when either part is empty.
bool parseSeriesRef(std::string_view text, SeriesRef* out);

// A combination's series with the highest and the lowest realized ROI
// (ties: the first by name), among its result lines with a trade.
struct ComboExtremes {
  ComboKey Combo;
  bool Found = false;
  SeriesRef Best, Worst;
  double BestROI = 0, WorstROI = 0;
};

// The extremes of each combination, from the model's result lines (net
// of its costs).
void findComboExtremes(const Report& r, std::vector<ComboExtremes>* combos);

// Why a series is drawn: asked for, or the best or worst series of a
// combination, with its realized ROI there.
struct PickReason {
  bool Asked = false;
  bool Best = false;
  ComboKey Combo;
  double ROI = 0;
};

// One chart: its series, the combinations whose trades it marks (one row
// each) or all that traded it (AllCombos; the section then lists those it
// found in Combos), and why it is drawn.
struct ChartPick {
  SeriesRef Series;
  std::vector<ComboKey> Combos;
  bool AllCombos = false;
  std::vector<PickReason> Why;
};

// The reasons as one text, thresholds of one strategy that give the series
// the same place and ROI named together: "best series of strategy2_baseline
// 15m 0.05, 0.1 (+44.85%); asked for with -series".
std::string pickCaption(const ChartPick& p);

struct ChartSelection {
  std::vector<ChartPick> Picks;
  int64_t Left = 0;  // series that would have been drawn beyond kMaxCharts
};

// The series asked for first, in the order given, then the best and worst
// series of each combination in the order of the list.
ChartSelection selectCharts(const std::vector<SeriesRef>& asked,
                            const std::vector<ComboExtremes>& combos);

// A combination as the page names it: "strategy1_baseline 1h 0.1".
std::string comboName(const ComboKey& k);

}  // namespace corvane
