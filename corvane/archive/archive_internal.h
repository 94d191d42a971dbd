// What the archive's writing (archive.cc), opening and continuing
// (archive_resume.cc) and reading (archive_read.cc) share: the names of its
// files, paths and error texts, the writing of one file and of run.json, and
// the checked reading of one file and of run.json. Not for use outside the
// archive.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "archive.h"

namespace corvane::archive_detail {

inline constexpr char kRunFile[] = "run.json";
inline constexpr char kInstrumentsFile[] = "instruments.json.gz";
inline constexpr char kSummaryFile[] = "summary.json";
inline constexpr char kSumsFile[] = "SHA256SUMS";
inline constexpr char kManifestFile[] = "manifest.json";
inline constexpr char kSeriesDir[] = "series";
inline constexpr char kBodyExt[] = ".json.gz";
inline constexpr char kErrorExt[] = ".error";
inline constexpr char kTempExt[] = ".tmp";
// The file a writing run holds its lock on; never part of the archive's
// contents (not in SHA256SUMS or the manifest), never removed.
inline constexpr char kLockFile[] = ".lock";
// A gzip file of an incompressible body is a little larger than the body.
inline constexpr size_t kMaxArchiveFileBytes = kMaxArchivedBodyBytes + (size_t{1} << 20);

// dir/rel, without doubling a trailing slash of dir.
std::string joinPath(const std::string& dir, std::string_view rel);

// "archive <path>: <reason>".
std::string archiveError(const std::string& path, std::string_view reason);

struct FileBytes {
  std::string bytes;
  std::string err;  // "archive <path>: <reason>"
  bool overCap = false;  // a gzip file, as recorded, inflates beyond the cap asked for
};

// The bytes of the regular file dir/rel, at most kMaxArchiveFileBytes.
FileBytes readArchiveFile(const std::string& dir, std::string_view rel);

bool endsWith(std::string_view s, std::string_view suffix);

// Writes bytes to dir/rel through a temporary name in the same directory,
// synced before it is renamed into place. Returns "" or the failure as
// "archive <path>: <reason>".
std::string writeFileAtomically(const std::string& dir, std::string_view rel,
                                std::string_view bytes);

// Archives one file unless the writer has failed before; its digest joins
// w.written.
void putFile(ArchiveWriter& w, const std::string& rel, std::string_view bytes);

// The text of run.json for run (one JSON line).
std::string encodeRunFile(const ArchiveRun& run);

// Syncs a directory, so that the names created or renamed into it last.
// Returns "" or the failure as "archive <dir>: <reason>".
std::string syncDirectory(const std::string& dir);

// Parses run.json; returns "" or the reason it cannot be used (a format
// other than kArchiveFormat among them).
std::string decodeRunFile(std::string_view text, ArchiveRun* run);

}  // namespace corvane::archive_detail
