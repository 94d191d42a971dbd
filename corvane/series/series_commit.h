// The commit of a series: a run's configuration and outputs between its
// series, and the one place that turns an obtained series into lines.
//
// Every download step (serial, concurrent, replay) obtains the series in
// some order and hands each one, in grid order, to commitSeries, which alone
// writes lines and totals. Whatever way the series were obtained, the same
// series give the same bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "output_files.h"
#include "progress.h"
#include "records.h"
#include "run_log.h"
#include "candle_paging.h"
#include "schema.h"

namespace corvane {

struct ArchiveWriter;
struct CandleStore;
struct ReplaySource;
struct ResumeSource;

struct SweepConfig {
  std::vector<std::string> symbols;
  std::string runAt;
  std::string host;
  std::string out;
  std::string tradesOut;
  int64_t shard = 0;
  int64_t shards = 1;
  // When recording: the archive each series is kept in as soon as its
  // answer is final (archiveSeries).
  std::shared_ptr<ArchiveWriter> archive;
  // When recording: the instrument answer, archived once the sweep begins
  // (none when the stopped run's archived answer is used).
  std::optional<std::string> instrumentsAnswer;
  // When resuming a stopped run: the series its archive already holds.
  std::shared_ptr<ResumeSource> resume;
  // When replaying: the archive every series comes from instead.
  std::shared_ptr<ReplaySource> replay;
  // Candle requests a second for the concurrent download; 0: the serial one.
  double rate = 0;
  // $CORVANE_TRACE_REQUESTS: a file for the time of every request start of
  // the concurrent download, as its pacer took it ("" for none).
  std::string traceRequests;
  // Candles per series (CORVANE_CANDLES): the depth every series is paged
  // to, and that a replayed or resumed archive must have.
  int64_t candles = kDefaultCandles;
  // The candle store the series are paged with (CORVANE_STORE), when set
  // and candles > 300.
  std::shared_ptr<CandleStore> store;
};

// One sweep between its series: the output writers, the summary so far,
// the progress line, and the figures and lines for a log.
struct SweepRun {
  const SweepConfig* cfg = nullptr;
  OutputFiles out;
  Summary sum;
  Progress progress;
  int64_t seriesDone = 0;  // series committed
  RunFigures* figures = nullptr;
  RunLog* log = nullptr;
  int traceFd = -1;  // the open cfg->traceRequests, or -1
};

struct CandlesResult;

// Writes one series' lines, in grid order: one error line for a failed
// download (counted in Failed), else the 24 result lines of the backtests
// and, when asked for, their trades, added into the summary, then counted
// in the run's figures and told to its log. The download step has archived
// the series before (archive_run.h).
void commitSeries(SweepRun& run, const std::string& symbol, std::string_view interval,
                  const CandlesResult& got);

}  // namespace corvane
