// The page's section of series charts: which series are drawn, each read
// from the run's archives one at a time (only the chart's SVG is kept),
// with an anchor per chart that other sections link to, and the notes for
// what could not be drawn.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "chart_select.h"
#include "market_move.h"
#include "chart_trades.h"

namespace corvane {

struct ChartsRequest {
  std::vector<std::string> ArchiveDirs;   // the run's archives (shards)
  // The best and worst series of the combinations that have a section
  // (findComboExtremes, from the model).
  std::vector<ComboExtremes> Extremes;
  std::vector<SeriesRef> Asked;           // -series
  // The run stamps (run_at) of the results drawn; an archive of none of
  // them is named as another run's. Not checked when empty or incomplete.
  std::vector<std::string> RunStamps;
  bool RunStampsComplete = false;
  const ChartTrades* Trades = nullptr;    // the trades of the series charted, if any
};

struct ChartsSection {
  std::string HTML;                   // <section id="charts">…</section>
  std::vector<std::string> Problems;  // one standard error line each
  std::vector<ChartPick> Picks;       // the charts of the section, in order
  std::vector<bool> Drawn;            // Drawn[i]: picks[i] has its chart
  bool NoArchive = false;             // no archive was given to draw from
  MarketMoves Market;                 // of the archives opened
};

ChartsSection chartsSection(const ChartsRequest& req);

// The id of a series' chart on the page: "chart-" and the instrument id and
// interval, joined by ".", each with bytes outside [A-Za-z0-9-] written as
// "_" and two hex digits ("chart-BTC-USDT-SWAP.1h"); distinct series give
// distinct ids.
std::string chartAnchor(std::string_view instId, std::string_view interval);

// The charts that the section holds for a combination (the series it
// marks the combination's trades on, whether drawn or named as not drawn),
// in the section's order: for the links of the combination's own section.
std::vector<SeriesRef> chartsOfCombo(const ChartsSection& s, const ComboKey& combo);

// One line for the combination's own section: links to its drawn charts
// ("Charts of its series: KAVA-USDT-SWAP 15m, ICP-USDT-SWAP 15m"), the
// series named as not drawn, that the page's charts are all taken, or how to
// get charts when no archive was given; "" when no series is charted.
std::string sectionChartsLine(const ChartsSection& s, const ComboKey& combo);

// The anchor of the drawn chart that marks the combination's trades on the
// symbol's series of its interval, "" when the section holds none.
std::string sectionChartAnchor(const ChartsSection& s, const ComboKey& combo,
                               std::string_view instId);

}  // namespace corvane
