// The report page: one self-contained HTML document (inline CSS and SVG,
// no script, nothing fetched from elsewhere) drawn from a merged Report.
#pragma once

#include <string>

#include "report_data.h"

namespace corvane {

struct PageOptions {
  std::string Title = "corvane sweep report";
};

std::string renderPage(const Report& r, const PageOptions& options);

}  // namespace corvane
