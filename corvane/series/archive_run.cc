// The archive's part in obtaining series: recording the instrument answer
// and every series as its answer becomes final, taking over a stopped run's
// series, a replay's download step, which takes every series from the
// archive, and the end of both modes. A recorded series is its final
// answer, whatever the order of the downloads, so the archive does not
// depend on how the series were downloaded; a replayed or taken-over
// series goes through the same judgement as a live answer, so the same
// answers give the same bytes.

#include "archive_run.h"

#include "answer_caps.h"
#include "candle_answer.h"
#include "candle_paging.h"

namespace corvane {

namespace {

// One archived series as the download would have given it.
CandlesResult seriesFromArchive(ReplaySource& src, const SeriesKey& key, int64_t candles) {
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
  return candlesFromKeptPages(s.body, candles, kCandleBodyCap);
}

SeriesKey keyOfIndex(const SweepRun& run, int64_t index) {
  const std::vector<std::string>& symbols = run.cfg->symbols;
  const auto perSymbol = static_cast<int64_t>(intervals.size());
  return seriesKeyAt(symbols, static_cast<size_t>(index / perSymbol),
                     intervals[static_cast<size_t>(index % perSymbol)]);
}

bool takenFromStoppedRun(const SweepRun& run, int64_t index) {
  const ResumeSource* src = run.cfg->resume.get();
  return src != nullptr && index >= 0 && static_cast<size_t>(index) < src->archived.size() &&
         src->archived[static_cast<size_t>(index)];
}

}  // namespace

void archiveSeries(const SweepRun& run, int64_t index, const CandlesResult& got) {
  ArchiveWriter* w = run.cfg->archive.get();
  if (w == nullptr || !w->err.empty() || takenFromStoppedRun(run, index)) return;
  const SeriesKey key = keyOfIndex(run, index);
  if (!got.err.empty()) {
    archiveSeriesError(*w, key, got.err);
  } else if (got.body.empty()) {
    w->err = "archive " + w->dir + ": series " + std::string(key.instId) + " " +
             std::string(key.interval) + " came without the answer it was read from";
  } else {
    archiveSeriesBody(*w, key, got.body);
  }
}

bool seriesFromStoppedRun(const SweepRun& run, int64_t index, CandlesResult* got) {
  if (!takenFromStoppedRun(run, index)) return false;
  ArchivedSeries s = takeArchivedSeries(*run.cfg->archive, keyOfIndex(run, index));
  if (!s.err.empty()) {
    run.cfg->resume->archived[static_cast<size_t>(index)] = false;
    return false;
  }
  if (!s.error.empty()) {
    *got = CandlesResult{};
    got->err = std::move(s.error);
  } else {
    *got = candlesFromKeptPages(s.body, run.cfg->candles, kCandleBodyCap);
  }
  return true;
}

void beginRecording(const SweepConfig& cfg) {
  if (cfg.archive == nullptr) return;
  beginArchive(*cfg.archive);
  if (cfg.instrumentsAnswer.has_value()) archiveInstruments(*cfg.archive, *cfg.instrumentsAnswer);
}

void replaySeries(SweepRun& run) {
  ReplaySource& src = *run.cfg->replay;
  const std::vector<std::string>& symbols = run.cfg->symbols;
  for (size_t pos = 0; pos < symbols.size(); pos++) {
    for (std::string_view interval : intervals) {
      showProgress(run.progress, run.seriesDone, symbols[pos], interval, run.sum.Failed);
      CandlesResult got =
          seriesFromArchive(src, seriesKeyAt(symbols, pos, interval), run.cfg->candles);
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
