// What the page draws of a run besides its model: the run's name, its
// archives, the series asked for with -series, the combinations with a
// section and their best and worst series. Used by report_main.cc for the
// page, and by the readers to know which trades to keep while reading.
#pragma once

#include <string>
#include <vector>

#include "chart_archive.h"
#include "chart_select.h"
#include "combo_figures.h"
#include "report_args.h"
#include "run_sources.h"
#include "tally.h"

namespace corvane {

// How a run is named on the page and in messages: its directory, else its
// first results file.
std::string sourceName(const RunSource& run);

// The archives of a run: those given with -archive and those inside its run
// directory.
std::vector<std::string> archiveDirsOf(const ReportArgs& args, const RunSource& source);

// The series asked for with -series.
std::vector<SeriesRef> askedSeries(const ReportArgs& args);

// The best and worst series of the combinations, from the model.
std::vector<ComboExtremes> extremesOf(const Report& model, const std::vector<ComboKey>& keys);

// The combinations that have a section on the page.
std::vector<ComboKey> sectionKeys(const Verdict& v);

}  // namespace corvane
