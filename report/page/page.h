// The report page: one self-contained HTML document (inline CSS and SVG,
// no script, nothing fetched from elsewhere) drawn from a merged Report.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "combo_figures.h"
#include "combo_trades.h"
#include "market_move.h"
#include "tally.h"

namespace corvane {

struct PageOptions {
  std::string Title = "corvane sweep report";
  // Set with two runs or more: the history sections (finished HTML), drawn
  // after the latest run's ranking, edge or luck and market, before its
  // detail.
  std::string HistoryHTML;
  // The latest run's out-of-sample evidence (finished HTML,
  // held_out_html.h), drawn after the ranking.
  std::string OutOfSampleHTML;
  // The one verdict, drawn first under the title, and the track record of
  // following the page, drawn with the history (verdict_first_html.h).
  std::string VerdictHTML;
  std::string TrackHTML;
  int64_t Runs = 1;
  // The section of series charts (finished HTML: chart_section.h), drawn
  // after the symbols when set.
  std::string ChartsHTML;
  // What the reader must know before trusting the figures (inputProblems of
  // every run), shown at the top of the page.
  std::vector<std::string> Problems;
  // The combinations ranked, with their figures (combo_figures.h), and
  // whether the ROI figures are net of a fee.
  corvane::Verdict Verdict;
  // The trades of the combinations with a section (sectionCombos, in its
  // order; combo_trades.h), when a trades file was read.
  const ComboTrades* SectionTrades = nullptr;
  // The anchor of a chart of a symbol's series for a combination ("" when
  // none): the symbol's row in the combination's section links to it.
  std::function<std::string(const ComboKey&, const std::string& instId)> SectionChartAnchor;
  // One line in each combination's section linking its charts, or saying
  // how to get them (finished HTML, "" for none).
  std::function<std::string(const ComboKey&)> SectionChartsLine;
  // The market's own move over the run's window (market_move.h), read from
  // the run's archives; nullptr when no archive was given.
  const MarketMoves* Market = nullptr;
};

std::string renderPage(const Report& r, const PageOptions& options);

}  // namespace corvane
