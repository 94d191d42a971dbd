// corvane-report: turns the output files of one or more sweep runs into one
// self-contained HTML page; with two runs or more (run directories), a
// history of the runs above the latest run's view. Exit status 0 when the
// page was written and every line was a record counted once, 1 when the
// page was written but some file gave no record, had malformed lines or the
// files mix runs (each said on standard error), or when no file held a
// single record (no page is then written), 2 on a usage error or a file
// that cannot be read or written.

#include <sys/stat.h>

#include <iostream>
#include <string>
#include <vector>

#include "chart_archive.h"
#include "chart_section.h"
#include "chart_trades.h"
#include "combo_figures.h"
#include "costs.h"
#include "figures_json.h"
#include "held_out_figures.h"
#include "held_out_html.h"
#include "report_args.h"
#include "combo_trades.h"
#include "history_sections.h"
#include "input_problems.h"
#include "page.h"
#include "page_write.h"
#include "run_history.h"
#include "run_ranks.h"
#include "run_sources.h"
#include "run_stamp.h"
#include "tally.h"
#include "walk_forward.h"

namespace corvane {
namespace {

constexpr int kExitDoubtful = 1;
constexpr int kExitUsage = 2;
// The best and the worst combinations of the ranking whose series are drawn.

int fail(const std::string& message) {
  std::cerr << "corvane-report: " << message << "\n";
  return kExitUsage;
}

// True when `output` is one of the input files: writing the page would
// destroy the data it was drawn from.
bool overwritesAnInput(const std::string& output, const std::vector<RunSource>& runs) {
  if (output == "-") return false;
  struct stat out;
  if (::stat(output.c_str(), &out) != 0) return false;
  for (const RunSource& run : runs) {
    for (const auto* list : {&run.Results, &run.Trades}) {
      for (const std::string& input : *list) {
        struct stat in;
        if (::stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev &&
            in.st_ino == out.st_ino) {
          return true;
        }
      }
    }
  }
  return false;
}

std::string sourceName(const RunSource& run) {
  if (!run.Name.empty()) return run.Name;
  const std::string& first = run.Results.front();
  if (run.Results.size() == 1) return first;
  return first + " and " + std::to_string(run.Results.size() - 1) + " more";
}

// The archives of a run: those given with -archive and those inside its run
// directory.
std::vector<std::string> archiveDirsOf(const ReportArgs& args, const RunSource& source) {
  std::vector<std::string> dirs = args.Archives;
  if (!source.Name.empty()) {
    for (std::string& dir : archiveDirsIn(source.Name)) dirs.push_back(std::move(dir));
  }
  return dirs;
}

std::vector<SeriesRef> askedSeries(const ReportArgs& args) {
  std::vector<SeriesRef> out;
  for (const std::string& text : args.Series) {
    SeriesRef ref;
    if (parseSeriesRef(text, &ref)) out.push_back(std::move(ref));
  }
  return out;
}

// The best and worst series of the combinations, from the model.
std::vector<ComboExtremes> extremesOf(const Report& model, const std::vector<ComboKey>& keys) {
  std::vector<ComboExtremes> out;
  for (const ComboKey& k : keys) {
    out.emplace_back();
    out.back().Combo = k;
  }
  findComboExtremes(model, &out);
  return out;
}

std::vector<ComboKey> sectionKeys(const Verdict& v) {
  std::vector<ComboKey> keys;
  for (const ComboFigures* c : sectionCombos(v)) keys.push_back(c->Key);
  return keys;
}

// What the trades pass of the run drawn in detail keeps besides the model's
// tally: the trades of the combinations with a section and of the series
// with a chart. Which those are is final only once the trades are read
// (thresholds merge only when their trades are the same), so the pass keeps
// those of every threshold of the rows that have a section when ranked by
// their result lines: a row split by its trades stays next to its twin, so
// the final sections and their best and worst series are among them.
struct DetailTrades {
  ComboTrades Sections;
  ChartTrades Charts;
};

void prepareDetailTrades(const Report& model, const ReportArgs& args, const RunSource& source,
                         DetailTrades& d) {
  const Verdict byLines = rankCombinations(model, /*forPage=*/false);
  std::vector<ComboKey> keys;
  for (const ComboFigures* c : sectionCombos(byLines)) {
    for (const double t : c->Thresholds) keys.push_back(ComboKey{c->Key.Strategy, c->Key.Interval, t});
  }
  d.Sections = comboTradesFor(keys);
  // Charts are drawn only from an archive: without one, no chart's trades.
  if (archiveDirsOf(args, source).empty()) return;
  std::vector<SeriesRef> series = askedSeries(args);
  for (const ComboExtremes& e : extremesOf(model, keys)) {
    if (!e.Found) continue;
    series.push_back(e.Best);
    series.push_back(e.Worst);
  }
  d.Charts = chartTradesFor(series);
}

// The section of series charts of the latest run.
ChartsSection latestRunCharts(const ReportArgs& args, const RunSource& source,
                              const Report& model, const Verdict& verdict,
                              const ChartTrades& trades) {
  ChartsRequest req;
  req.ArchiveDirs = archiveDirsOf(args, source);
  req.Extremes = extremesOf(model, sectionKeys(verdict));
  req.Asked = askedSeries(args);
  req.Trades = &trades;
  for (const auto& [run, lines] : model.Runs) {
    if (req.RunStamps.empty() || req.RunStamps.back() != run.first) {
      req.RunStamps.push_back(run.first);
    }
  }
  req.RunStampsComplete = static_cast<int64_t>(req.RunStamps.size()) == model.RunStamps;
  return chartsSection(req);
}

// What the walk-forward keeps of a run once it is read: its rows that can be
// judged, in the order of its ranking (`ranked`, the one the history takes),
// and its trades, moved out of `report`.
WalkRun walkRunOf(Report& report, const Verdict& ranked, const std::string& name,
                  bool hasTrades) {
  WalkRun w;
  w.Label = report.EarliestRunAt;
  w.Source = name;
  w.HasTradesFile = hasTrades;
  if (hasTrades) {
    w.Rows = judgedRowKeys(ranked);
    if (!w.Rows.empty()) w.PickName = rowName(ranked.Ranked.front());
  }
  w.Trades = std::move(report.HeldOut.Trades);
  return w;
}

// Reads the results files of one run into `report`; an error text when a
// file cannot be read.
std::string readResults(const RunSource& run, Report& report) {
  for (const std::string& path : run.Results) {
    if (std::string err = addResultsFile(report, path); !err.empty()) return err;
  }
  return "";
}

// The same for its trades files.
std::string readTrades(const RunSource& run, Report& report) {
  for (const std::string& path : run.Trades) {
    if (std::string err = addTradesFile(report, path); !err.empty()) return err;
  }
  return "";
}

int run(const std::vector<std::string>& argv) {
  ReportArgs args;
  if (std::string err = parseReportArgs(argv, &args); !err.empty()) {
    std::cerr << "corvane-report: " << err << "\n" << reportUsage();
    return kExitUsage;
  }
  if (args.Help) {
    std::cout << reportUsage();
    return 0;
  }
  std::vector<RunSource> runs;
  if (std::string err = runSources(args.Results, args.Trades, &runs); !err.empty()) {
    return fail(err);
  }
  if (std::string err = sameFileTwice(runs); !err.empty()) return fail(err);
  // -json alone writes no page.
  const bool writesPage = args.OutputGiven || args.JSON.empty();
  if (writesPage && overwritesAnInput(args.Output, runs)) {
    return fail("output " + args.Output + " is one of the input files");
  }
  if (!args.JSON.empty() && overwritesAnInput(args.JSON, runs)) {
    return fail("output " + args.JSON + " is one of the input files");
  }

  // Each file is read once, so pipes (`-trades <(zcat trades.jsonl.gz)`,
  // /dev/stdin) are read as they come.
  std::vector<std::vector<std::string>> meantEmpty;
  for (const RunSource& source : runs) meantEmpty.push_back(filesMeantEmpty(source));

  // One pass over the runs, each file read once: each run is summed up, and
  // only the newest so far is kept whole for the detailed view, with the
  // trades its sections and charts draw, kept as its trades are read.
  std::vector<RunPoint> points;
  std::vector<std::string> problems;
  Report latest;
  DetailTrades latestTrades;
  std::string latestLabel;
  std::string latestName;  // of the source, which orders runs of equal stamps
  int64_t records = 0;  // well-formed lines of every file of every run
  const RunSource* latestSource = nullptr;
  std::vector<WalkRun> walkRuns;  // with two runs or more
  TableRoom room;                 // of the last report done with its tables
  for (size_t i = 0; i < runs.size(); ++i) {
    const RunSource& source = runs[i];
    Report report;
    giveRoom(report, std::move(room));
    report.MeantEmpty = meantEmpty[i];
    if (args.HasFee) report.Cost = feeCosts(args.FeePct);
    // The walk-forward trades a run's picks on the next run's trades.
    report.HeldOut.Trades.Keep = runs.size() >= 2 && !source.Trades.empty();
    if (std::string err = readResults(source, report); !err.empty()) return fail(err);
    const std::string name = sourceName(source);
    const bool newest =
        !source.Results.empty() &&
        (points.empty() || runOrderLess(latestLabel, latestName, report.EarliestRunAt, name));
    DetailTrades detail;
    if (newest && !source.Trades.empty()) {
      prepareDetailTrades(report, args, source, detail);
      report.OnTrade = [&detail](const TradeLine& t) {
        addSectionTrade(detail.Sections, t);
        addChartTrade(detail.Charts, t);
      };
    }
    if (std::string err = readTrades(source, report); !err.empty()) return fail(err);
    report.OnTrade = nullptr;
    for (const InputFile& f : report.Files) records += f.Records;
    if (source.Results.empty()) {
      problems.push_back(name + ": no results-*.jsonl or sweep.jsonl file in the directory");
      continue;
    }
    for (const std::string& p : inputProblems(report)) {
      problems.push_back(runs.size() > 1 && !source.Name.empty() ? source.Name + ": " + p : p);
    }
    points.push_back(summarizeRun(report, name));
    {
      const Verdict ranked = rankCombinations(report, /*forPage=*/false);
      addRunRanks(ranked, points.back());
      if (runs.size() >= 2) {
        walkRuns.push_back(walkRunOf(report, ranked, name, !source.Trades.empty()));
      }
    }
    if (newest) {
      latestSource = &source;
      latestLabel = report.EarliestRunAt;
      latestName = name;
      room = takeRoom(latest);
      latest = std::move(report);
      latestTrades = std::move(detail);
    } else {
      room = takeRoom(report);
    }
  }
  for (const std::string& p : problems) std::cerr << "corvane-report: " << p << "\n";
  if (points.empty()) return fail("no results file to draw a page from");
  // A page of nothing would only replace a page that showed something.
  if (records == 0) {
    std::cerr << "corvane-report: no page written: no input held a single record\n";
    return kExitDoubtful;
  }
  Verdict latestVerdict = rankCombinations(latest);
  completeVerdict(latestVerdict, latest, kShownRankedRows);
  const OutOfSample heldOut = outOfSampleOf(latestVerdict, latest);
  ComboTrades sectionTrades =
      sectionsOf(std::move(latestTrades.Sections), sectionKeys(latestVerdict));
  const ChartsSection charts =
      latestRunCharts(args, *latestSource, latest, latestVerdict, latestTrades.Charts);
  for (const std::string& p : charts.Problems) std::cerr << "corvane-report: " << p << "\n";

  PageOptions options;
  options.Title = args.Title;
  options.Problems = problems;
  options.Runs = static_cast<int64_t>(points.size());
  options.ChartsHTML = charts.HTML;
  options.SectionChartAnchor = [&charts](const ComboKey& combo, const std::string& instId) {
    return sectionChartAnchor(charts, combo, instId);
  };
  options.SectionChartsLine = [&charts](const ComboKey& combo) {
    return sectionChartsLine(charts, combo);
  };
  if (!charts.NoArchive) options.Market = &charts.Market;
  options.OutOfSampleHTML = outOfSampleHTML(heldOut);
  options.Verdict = std::move(latestVerdict);
  sortSectionTrades(sectionTrades);
  if (options.Verdict.HasTradesFile) options.SectionTrades = &sectionTrades;
  WalkForward walk;
  if (points.size() >= 2) {
    sortRuns(points);
    options.HistoryHTML = historyHTML(points);
    sortWalkRuns(walkRuns);
    walk = walkForward(walkRuns);
    options.WalkForwardHTML = walkForwardHTML(walk, options.Verdict);
  }
  if (writesPage) {
    const std::string page = renderPage(latest, options);
    if (std::string err = writePage(args.Output, page); !err.empty()) return fail(err);
  }
  if (!args.JSON.empty()) {
    const FiguresInput figures{&latest, &options.Verdict, &heldOut,
                               points.size() >= 2 ? &walk : nullptr, &points};
    if (std::string err = writePage(args.JSON, figuresJSON(figures)); !err.empty()) {
      return fail(err);
    }
  }
  return problems.empty() ? 0 : kExitDoubtful;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  return corvane::run(std::vector<std::string>(argv + 1, argv + argc));
}
