// The archive's part in obtaining series: recording the instrument answer
// of a run, a replay's download step, which takes every series from the
// archive, and the end of both modes. A recorded series is the one the
// sweep committed (series_commit.cc), so the archive does not depend on how
// the series were downloaded; a replayed series goes through the same
// judgement as a live answer, so the same answers give the same bytes.

#include "archive_run.h"

#include "exchange.h"

namespace corvane {

namespace {

// One archived series as the download would have given it.
CandlesResult seriesFromArchive(ReplaySource& src, const SeriesKey& key) {
  ArchivedSeries s = readSeries(src.reader, key);
  CandlesResult got;
  if (!s.err.empty()) {
    src.damagedSeries++;
    got.err = s.err;
    return got;
  }
  if (!s.error.empty()) {
    got.err = s.error;
    return got;
  }
  if (s.bodyTooLarge) {  // as the transport refuses the live answer
    got.err = kBodyTooLarge;
    return got;
  }
  return candlesFromBody(s.body);
}

}  // namespace

void recordInstruments(const SweepConfig& cfg, std::string_view body) {
  if (cfg.archive != nullptr) archiveInstruments(*cfg.archive, body);
}

void replaySeries(SweepRun& run) {
  ReplaySource& src = *run.cfg->replay;
  const std::vector<std::string>& symbols = run.cfg->symbols;
  for (size_t pos = 0; pos < symbols.size(); pos++) {
    for (std::string_view interval : intervals) {
      showProgress(run.progress, run.seriesDone, symbols[pos], interval, run.sum.Failed);
      CandlesResult got = seriesFromArchive(src, seriesKeyAt(symbols, pos, interval));
      commitSeries(run, symbols[pos], interval, got);
    }
  }
}

std::string finishArchiveModes(const SweepRun& run, const std::string& printedSummary,
                               const OutputsComplete& outputs) {
  const SweepConfig& cfg = *run.cfg;
  if (cfg.archive != nullptr) {
    archiveSummary(*cfg.archive, printedSummary);
    finishArchive(*cfg.archive, cfg.out, cfg.tradesOut, outputs);
    return cfg.archive->err;
  }
  if (cfg.replay != nullptr && cfg.replay->damagedSeries > 0) {
    return "archive " + cfg.replay->reader.dir + ": " +
           std::to_string(cfg.replay->damagedSeries) +
           " series could not be read; each has an error line naming its file";
  }
  return "";
}

}  // namespace corvane
