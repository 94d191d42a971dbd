// The run archive: what the exchange answered during a run, kept in a
// directory so that the run can be replayed offline to the same bytes.
//
// Layout of an archive directory (format 1):
//   run.json              the run: format, program version, run_at, host,
//                         api_base and the options (one JSON line)
//   instruments.json.gz   the instrument answer that was decoded
//   series/<stem>.json.gz the candle answer that was decoded for a series
//                         (every page of it at a depth over 300 candles)
//   series/<stem>.error   or, for a series that has none, its error text
//   summary.json          the summary as printed on standard output
//   SHA256SUMS            sha256sum -c list of the files above
//   manifest.json         written last: the SHA-256 of the results and
//                         trades files (or that they are incomplete) and
//                         of every archived file
//   .lock                 the file a writing run locks (empty, not part of
//                         the archive's contents)
// Every file is written under a temporary name, synced and renamed into
// place, so a run stopped at any moment (even by SIGKILL) leaves complete
// files and no manifest: a partial archive, which the next run with the
// same directory resumes. The writer holds the first failure and skips
// everything after it; the reader checks each file it reads against the
// manifest. Neither writer nor reader is meant to be shared between
// threads. A series is archived as soon as its answer is final, in any
// order; the file set and every file's bytes depend only on the answers,
// not on the timing of the downloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The archive format this program writes and the only one it reads.
inline constexpr int64_t kArchiveFormat = 1;

// Largest answer body the archive holds or inflates on replay; the exchange
// client refuses larger bodies in the first place.
inline constexpr size_t kMaxArchivedBodyBytes = size_t{64} << 20;

// What run.json records. On reading, programVersion holds the recording
// program's version; on writing, the running program's is used.
struct ArchiveRun {
  int64_t format = kArchiveFormat;
  std::string programVersion;
  std::string runAt;
  std::string host;
  std::string apiBase;
  int64_t shard = 0;
  int64_t shards = 1;
  int64_t maxSymbols = 0;
  std::string out;
  std::string tradesOut;
  // The candles per series (CORVANE_CANDLES); written as the option
  // "candles" only when it is not 300, so that a run at today's depth
  // writes today's run.json, and 300 when an archive does not say. When
  // it is more than 300, each series' answer file holds all its pages
  // (candle_paging.h).
  int64_t candles = 300;
};

// One series of the run. occurrence counts the positions of the universe
// that hold the same instrument id up to and including this one (1 unless
// the exchange listed the id more than once). The views point into the
// caller's texts (seriesKeyAt: into symbols), which must outlive the key.
struct SeriesKey {
  std::string_view instId;
  std::string_view interval;
  int64_t occurrence = 1;
};

// The key of the series of symbols[pos] at interval.
SeriesKey seriesKeyAt(const std::vector<std::string>& symbols, size_t pos,
                      std::string_view interval);

// The file name of a series without its extension, e.g. "BTC-USDT-SWAP.1h",
// "BTC-USDT-SWAP~2.1h" for a second occurrence. Bytes outside
// [A-Za-z0-9._-] and a leading "." are written as %XX (an empty id as a
// lone "%"), so the name never holds a "/", never starts with "." and is
// never "." or ".."; an id whose
// encoding is long is cut and completed with "+" and 32 hex digits of its
// SHA-256, so that the name stays within file-name limits. Distinct keys
// give distinct names.
std::string seriesFileStem(const SeriesKey& key);

// One series as archived: either the decoded answer's body or the series'
// error text. err is set instead when the archive cannot provide the series
// ("archive <path>: <reason>": missing, not in the manifest, truncated,
// corrupt or altered). bodyTooLarge instead when the body, as recorded,
// inflates beyond the reader's caps.series (body is then empty).
struct ArchivedSeries {
  std::string body;
  std::string error;
  std::string err;
  bool bodyTooLarge = false;
};

// Writing. err holds the first failure as "archive <path>: <reason>"; once
// it is set every later call does nothing. written maps each file written
// (relative to dir) to its SHA-256.
// lockFd holds the lock on dir/.lock (an open-file-description lock, which
// NFS honours too) for the whole run, so that two runs never write one
// archive at once; -1 when dir could not be made.
// runFile is the text of run.json until beginArchive writes it ("" when
// continuing a stopped run, whose run.json stays).
struct ArchiveWriter {
  std::string dir;
  std::map<std::string, std::string> written;
  std::string err;
  int lockFd = -1;
  std::string runFile;
};

// The partial archive of a stopped run (run.json and no manifest), as
// found: nothing in it has been changed.
struct PartialArchive {
  ArchiveRun run;
  // The inflated instrument answer, or "" when it was not archived or its
  // file does not read back.
  std::string instrumentsBody;
  // The complete series files under series/ that read back (a body that
  // inflates, a non-empty error text), by file name.
  std::set<std::string> seriesFiles;
};

struct OpenedArchive {
  ArchiveWriter writer;
  // Why dir is refused (not a directory, in use by another run, its lock
  // file cannot be made or locked, a complete archive, a partial archive of
  // another format, or something that is not an archive); dir was left as
  // it was (but for a lock file made).
  std::string err;
  // dir holds a partial archive, left as it was: resumeArchive continues it.
  bool resumable = false;
  PartialArchive partial;
};

// Prepares dir for this run's archive. dir is created with its parents
// when missing (each made durable in its parent), and locked. An empty dir
// (or one that holds only what a run stopped before writing run.json
// leaves, which is removed) is this run's: beginArchive writes run.json
// once the sweep begins, so a run that ends before leaves nothing that
// counts as a stopped run. A partial archive is left untouched and
// returned (resumable). A complete archive, or a non-empty directory that
// holds anything else, is refused and left untouched, before the lock file
// is made (err). A failure to create or write the archive is the writer's
// first failure instead (writer.err), so that the run goes on without
// archiving.
OpenedArchive openArchive(const std::string& dir, const ArchiveRun& run);

// The sweep has begun (instrument list in hand, outputs open): a new
// archive gets series/ and run.json, made durable before any other file is
// archived, so that from here on the directory is a stopped run's partial
// archive whatever happens. Does nothing for a continued archive.
void beginArchive(ArchiveWriter& w);

// Whether the partial archive holds a usable file for the series, and which.
bool partialHoldsSeries(const PartialArchive& p, const SeriesKey& key, std::string* file);

// Continues the partial archive in w.dir: keeps run.json, the instrument
// answer when keepInstruments, and the series files named in keepSeries;
// removes every other file (temporary files, series this run does not
// take over, the summary and SHA256SUMS of a run stopped while finishing).
// The kept top files' digests join w.written; a kept series' joins when it
// is taken (takeArchivedSeries).
void resumeArchive(ArchiveWriter& w, bool keepInstruments, const std::set<std::string>& keepSeries);

// A series kept from the stopped run, read back (err set, and its file
// removed, when it no longer reads back: the series is then downloaded).
ArchivedSeries takeArchivedSeries(ArchiveWriter& w, const SeriesKey& key);

void archiveInstruments(ArchiveWriter& w, std::string_view body);
void archiveSeriesBody(ArchiveWriter& w, const SeriesKey& key, std::string_view body);
void archiveSeriesError(ArchiveWriter& w, const SeriesKey& key, std::string_view error);
void archiveSummary(ArchiveWriter& w, std::string_view text);

// Whether each output file received every line the run wrote to it (false
// after a write or close error: the file holds whatever reached it).
struct OutputsComplete {
  bool results = true;
  bool trades = true;
};

// Writes SHA256SUMS and then manifest.json (synced, with the directories
// that hold the archive's files), with the digests of the results
// file and (when tradesPath is not empty) the trades file, read back from
// disk after they were closed. An output that is not a regular file (a pipe,
// /dev/stdout) is recorded with a null digest; an output that was cut short
// is marked "incomplete":true, with null digests, since no replay can write
// what happened to reach it.
void finishArchive(ArchiveWriter& w, const std::string& resultsPath, const std::string& tradesPath,
                   const OutputsComplete& complete = {});

// Reading for a replay.

// The largest inflated bodies a replay accepts, as a live run's answers are
// capped: a larger body is not inflated further and is reported as too
// large, not as damage.
struct ReplayBodyCaps {
  size_t instruments = kMaxArchivedBodyBytes;
  size_t series = kMaxArchivedBodyBytes;
};

struct ArchiveReader {
  std::string dir;
  ArchiveRun run;
  ReplayBodyCaps caps;
  std::string instrumentsBody;                   // inflated
  std::map<std::string, std::string> manifest;   // file -> SHA-256
};

struct OpenedReplay {
  ArchiveReader reader;
  std::string err;  // "archive <path>: <reason>", naming the file at fault
  // The instrument answer, as recorded, inflates beyond caps.instruments
  // (err is empty, instrumentsBody too).
  bool instrumentsTooLarge = false;
};

// Reads run.json (refusing a format other than kArchiveFormat),
// manifest.json and the instrument answer, each checked.
OpenedReplay openReplay(const std::string& dir, const ReplayBodyCaps& caps = {});

ArchivedSeries readSeries(const ArchiveReader& r, const SeriesKey& key);

// Whether the manifest lists a file of the series (its body or its error
// text): for readers that look for a series among the archives of shards.
bool holdsSeries(const ArchiveReader& r, const SeriesKey& key);

}  // namespace corvane
