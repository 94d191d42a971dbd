// corvane-report: turns the output files of one or more sweep runs into one
// self-contained HTML page; with two runs or more (run directories), a
// history of the runs above the latest run's view. Exit status 0 when the
// page was written and every line was a record counted once, 1 when the
// page was written but some file gave no record, had malformed lines or the
// files mix runs (each said on standard error), or when no file held a
// single record (no page is then written), 2 on a usage error or a file
// that cannot be read or written.

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "best_of_n.h"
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
#include "output_targets.h"
#include "page.h"
#include "page_verdict.h"
#include "page_write.h"
#include "run_history.h"
#include "run_parts.h"
#include "run_ranks.h"
#include "run_reading.h"
#include "run_sources.h"
#include "run_stamp.h"
#include "tally.h"
#include "track_market.h"
#include "track_record.h"
#include "verdict_first_html.h"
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
    if (!w.Rows.empty()) {
      w.PickName = rowName(ranked.Ranked.front());
      w.PickMean = ranked.Ranked.front().MeanTradeROI;
    }
  }
  w.Trades = std::move(report.HeldOut.Trades);
  return w;
}

// What the page and standard error say of a run whose completeness cannot
// be shown; `drawn` when no complete run was given and the page shows it.
std::string incompleteRunProblem(const std::string& name, const std::string& why, bool drawn) {
  std::string text = name + ": incomplete run (" + why + ")";
  if (drawn) return text + "; no complete run was given, so the page shows it as it stands";
  return text + "; not the latest run, and left out of the history's ranks and the walk-forward";
}

// The market's median buy-and-hold move over each pair's window of the
// track record: the later run's series of the pick's interval, from the
// earlier run's stamp on, read from the later run's archives (NaN without).
std::vector<double> trackMarket(const ReportArgs& args, const std::vector<RunSource>& runs,
                                const WalkForward& walk) {
  std::vector<double> out;
  for (const WalkPair& p : walk.Pairs) {
    double move = NAN;
    int64_t cut = 0;
    for (const RunSource& source : runs) {
      if (p.PickName.empty() || sourceName(source) != p.NextSource ||
          !stampCutMs(p.PickedRun, &cut)) {
        continue;
      }
      const std::vector<std::string> dirs = archiveDirsOf(args, source);
      if (!dirs.empty()) move = medianMoveAfter(openChartArchives(dirs), p.Pick.Interval, cut);
      break;
    }
    out.push_back(move);
  }
  return out;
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
  // Every target is checked before the reading: exit status 2 writes nothing.
  std::vector<OutputTarget> targets;
  if (writesPage) targets.push_back(OutputTarget{"-o", args.Output});
  if (!args.JSON.empty()) targets.push_back(OutputTarget{"-json", args.JSON});
  if (std::string err = checkOutputTargets(targets); !err.empty()) return fail(err);

  // Each file is read once, so pipes (`-trades <(zcat trades.jsonl.gz)`,
  // /dev/stdin) are read as they come.
  RunReading how;
  how.Args = args;
  for (const RunSource& source : runs) how.MeantEmpty.push_back(filesMeantEmpty(source));
  how.Workers = runs.size() >= 2 ? readingWorkers() : 1;

  // One pass over the runs, each file read once: each run is summed up, and
  // only the newest so far is kept whole for the detailed view, with the
  // trades its sections and charts draw, kept as its trades are read.
  std::vector<RunPoint> points;
  std::vector<std::string> problems;
  Report latest;
  DetailTrades latestTrades;
  int64_t records = 0;  // well-formed lines of every file of every run
  const RunSource* latestSource = nullptr;
  std::vector<WalkRun> walkRuns;  // with two runs or more
  std::string readError;
  std::vector<std::pair<const RunSource*, std::string>> incomplete;  // the run, why
  readRuns(runs, how, [&](size_t i, RunRead& read, TableRoom& room) {
    if (!read.Error.empty()) {
      readError = read.Error;
      return false;
    }
    const RunSource& source = runs[i];
    Report& report = read.Model;
    for (const InputFile& f : report.Files) records += f.Records;
    const std::string name = sourceName(source);
    if (source.Results.empty()) {
      problems.push_back(name + ": no results-*.jsonl or sweep.jsonl file in the directory");
      room = takeRoom(report);
      return true;
    }
    for (const std::string& p : inputProblems(report)) {
      problems.push_back(runs.size() > 1 && !source.Name.empty() ? source.Name + ": " + p : p);
    }
    points.push_back(summarizeRun(report, name));
    points.back().Incomplete = read.Incomplete;
    if (!read.Incomplete.empty()) {
      // Not a run for the history's ranks or the walk-forward.
      incomplete.emplace_back(&source, read.Incomplete);
    } else {
      const Verdict ranked = rankCombinations(report, /*forPage=*/false);
      addRunRanks(ranked, points.back());
      if (runs.size() >= 2) {
        walkRuns.push_back(walkRunOf(report, ranked, name, !source.Trades.empty()));
      }
    }
    if (read.Newest) {
      latestSource = &source;
      room = takeRoom(latest);
      latest = std::move(report);
      latestTrades = std::move(read.Detail);
    } else {
      room = takeRoom(report);
    }
    return true;
  });
  if (!readError.empty()) {
    fail(readError);
    // Readers of later runs may still be at work (one may wait on a pipe
    // nobody writes): the process ends without them.
    if (how.Workers > 1) {
      std::cout.flush();
      std::_Exit(kExitUsage);
    }
    return kExitUsage;
  }
  for (const auto& [source, why] : incomplete) {
    problems.push_back(incompleteRunProblem(sourceName(*source), why, source == latestSource));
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
  const ChoiceFigures choice = choiceAdjusted(choiceTableOf(latestVerdict, latest));
  if (choice.Computed && !latestVerdict.Ranked.front().TooFew) {
    latestVerdict.PickLow = choice.Low;
    latestVerdict.PickHigh = choice.High;
  }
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
  TrackRecord track;
  if (points.size() >= 2) {
    sortRuns(points);
    options.HistoryHTML = historyHTML(points);
    sortWalkRuns(walkRuns);
    walk = walkForward(walkRuns);
    track = trackRecordOf(walk, options.Verdict.CostUnits, trackMarket(args, runs, walk));
    options.TrackHTML = trackRecordHTML(track, options.Verdict);
  }
  VerdictInputs judged;
  judged.Ranking = &options.Verdict;
  judged.Choice = choice;
  if (heldOut.Overfit.Computed && heldOut.Overfit.Splits > 0) judged.PBO = heldOut.Overfit.PBO;
  judged.Track = points.size() >= 2 ? &track : nullptr;
  const PageVerdict verdict = decideVerdict(judged);
  options.VerdictHTML = verdictFirstHTML(verdict, options.Verdict);
  if (writesPage) {
    const std::string page = renderPage(latest, options);
    if (std::string err = writePage(args.Output, page); !err.empty()) return fail(err);
  }
  if (!args.JSON.empty()) {
    const FiguresInput figures{&latest, &options.Verdict, &heldOut,
                               points.size() >= 2 ? &walk : nullptr, &points, &verdict,
                               points.size() >= 2 ? &track : nullptr};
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
