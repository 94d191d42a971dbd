// The report page: one self-contained HTML document (inline CSS and SVG,
// no script, nothing fetched from elsewhere) drawn from a merged Report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tally.h"

namespace corvane {

struct PageOptions {
  std::string Title = "corvane sweep report";
  // Set with two runs or more: the history sections (finished HTML), drawn
  // above the latest run's view.
  std::string HistoryHTML;
  int64_t Runs = 1;
  // The section of series charts (finished HTML: chart_section.h), drawn
  // after the symbols when set.
  std::string ChartsHTML;
  // What the reader must know before trusting the figures (inputProblems of
  // every run), shown at the top of the page.
  std::vector<std::string> Problems;
};

std::string renderPage(const Report& r, const PageOptions& options);

}  // namespace corvane
