// corvane: a backtest sweep over the exchange's USDT-settled perpetual swaps.
//
// Reads the options and the CORVANE_* settings (refused before any request
// or file), stamps the run, downloads the instrument list, selects this run's
// symbols and hands over to the sweep loop. With an archive directory in the
// environment the run also records what it used, or resumes the stopped run
// whose partial archive the directory holds; with a replay directory the
// stamp, the list and the series come from there. Asked for, the run's
// progress goes to a log and its figures to a metrics file (log_and_metrics.h).

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "archive_start.h"
#include "exchange.h"
#include "flags.h"
#include "http_transport.h"
#include "log_and_metrics.h"
#include "output_files.h"
#include "output_place.h"
#include "stop_signals.h"
#include "store_setting.h"
#include "sweep.h"
#include "universe.h"

namespace corvane {
namespace {

// A run that cannot start before its log does: its message on standard
// error, exit status 2.
int failEarly(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 2;
}

// "" or why the settings of the metrics file and the archive modes cannot
// go together: a metrics file that its rename would turn against the run,
// an archive setting that is refused, or a metrics file inside the archive
// directory recorded or replayed (it would replace one of its files).
std::string refuseSettings(const LogAndMetricsSettings& settings, const ArchiveModes& modes,
                           const Options& opts) {
  const std::string& metrics = settings.metricsPath;
  if (!metrics.empty()) {
    std::string clash = refuseMetricsPlace(metrics, opts.out, opts.tradesOut);
    if (!clash.empty()) return clash;
  }
  if (!modes.err.empty()) return modes.err;
  if (metrics.empty()) return "";
  if (!modes.archiveDir.empty()) return refuseMetricsInside(modes.archiveDir, "recorded", metrics);
  if (!modes.replayDir.empty()) return refuseMetricsInside(modes.replayDir, "replayed", metrics);
  return "";
}

// Everything after the settings: the start of a replaying or recording
// run, the instrument list, the selection of symbols and the sweep.
int sweepFromStart(const ParsedOptions& parsed, const RateOption& rate,
                   const CandlesOption& candles, std::shared_ptr<CandleStore> store,
                   const ArchiveModes& modes, LogAndMetrics& logAndMetrics) {
  const Options& opts = parsed.opts;
  if (!modes.replayDir.empty()) {
    ReplayStart replay = startReplay(modes.replayDir, parsed, candles.perSeries);
    if (!replay.err.empty()) return failStart(logAndMetrics, replay.err);
    return runSweep(replay.cfg, logAndMetrics);
  }

  SweepConfig cfg;
  cfg.candles = candles.perSeries;
  cfg.host = hostName();
  cfg.runAt = formatRunAt(std::time(nullptr));
  RecordingStart recording;
  if (!modes.archiveDir.empty()) {
    recording = startRecording(cfg, modes.archiveDir, opts);
    if (!recording.err.empty()) return failStart(logAndMetrics, recording.err);
  }

  InstrumentsResult list = obtainInstruments(recording);
  if (!list.err.empty()) return failStart(logAndMetrics, "fetch instruments failed: " + list.err);

  cfg.symbols = selectSymbols(list.instruments, opts.shard, opts.shards, opts.maxSymbols);
  if (cfg.archive != nullptr) {
    continueRecording(cfg, recording, list.body);
    tellResuming(logAndMetrics, cfg);
  }
  cfg.out = opts.out;
  cfg.tradesOut = opts.tradesOut;
  cfg.shard = opts.shard;
  cfg.shards = opts.shards;
  cfg.rate = rate.perSecond;
  cfg.store = std::move(store);
  if (const char* trace = std::getenv("CORVANE_TRACE_REQUESTS"); trace != nullptr) {
    cfg.traceRequests = trace;
  }
  return runSweep(cfg, logAndMetrics);
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  using namespace corvane;
  // A closed standard output or error must not become the first file the
  // run opens.
  holdClosedStandardDescriptors();
  // A reader that goes away (corvane -out /dev/stdout | head) must show up as
  // a write error on that file, not end the process in the middle of a line.
  std::signal(SIGPIPE, SIG_IGN);
  catchStopSignals();
  HttpRuntime http;  // libcurl and the shared connection pool, for the whole run
  std::vector<std::string> args(argv + 1, argv + argc);
  ParsedOptions parsed = parseOptions(argc > 0 ? argv[0] : "corvane", args);
  if (parsed.exitStatus >= 0) {
    std::fwrite(parsed.message.data(), 1, parsed.message.size(), stderr);
    return parsed.exitStatus;
  }
  RateOption rate = parseRateOption(std::getenv("CORVANE_RATE"));
  if (!rate.err.empty()) {
    std::string msg = rate.err + "\n";
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    return 2;
  }
  CandlesOption candles = parseCandlesOption(std::getenv("CORVANE_CANDLES"));
  if (!candles.err.empty()) return failEarly(candles.err);
  LogAndMetricsSettings settings = logAndMetricsSettingsFromEnvironment();
  if (!settings.err.empty()) return failEarly(settings.err);
  ArchiveModes modes = archiveModesFromEnvironment();
  const std::string refused = refuseSettings(settings, modes, parsed.opts);
  // No metrics file is touched for settings that are refused.
  if (!refused.empty()) settings.metricsPath.clear();
  // The candle store (a deep run's, not a replay's), made when missing,
  // before any request: a store that cannot be used ends the run before it
  // asks the exchange for anything.
  std::shared_ptr<CandleStore> candleStore;
  std::string storeErr;
  if (refused.empty() && candles.perSeries > kDefaultCandles && modes.replayDir.empty()) {
    StoreSetting store = parseStoreSetting(std::getenv("CORVANE_STORE"));
    storeErr = store.err;
    if (storeErr.empty()) candleStore = openStoreOf(store, &storeErr);
  }

  // From here on every end of the run, a failed start too, is reported.
  LogAndMetrics logAndMetrics;
  startLogAndMetrics(logAndMetrics, settings, parsed.opts.shard, parsed.opts.shards,
                     modes.archiveDir, modes.replayDir);
  if (!refused.empty()) return finishLogAndMetrics(logAndMetrics, failStart(logAndMetrics, refused));
  if (!storeErr.empty()) return finishLogAndMetrics(logAndMetrics, failStart(logAndMetrics, storeErr));
  return finishLogAndMetrics(
      logAndMetrics,
      sweepFromStart(parsed, rate, candles, std::move(candleStore), modes, logAndMetrics));
}
