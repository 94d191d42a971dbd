// The opening of a directory for a run's archive (refusing what is not an
// archive of a stopped run, taking the lock) and the continuation of a
// stopped run's partial archive: what it keeps, what it takes over.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "archive.h"
#include "archive_internal.h"
#include "gzip.h"
#include "records.h"
#include "sha256.h"

namespace corvane {

using namespace archive_detail;

namespace {

namespace fs = std::filesystem;

bool isTempName(std::string_view name) {
  return name.size() > 1 && name[0] == '.' && endsWith(name, kTempExt);
}

bool isArchiveTopName(std::string_view name) {
  for (std::string_view known : {kRunFile, kInstrumentsFile, kSummaryFile, kSumsFile}) {
    if (name == known) return true;
  }
  return isTempName(name);
}

bool isSeriesName(std::string_view name) {
  return isTempName(name) ||
         (name[0] != '.' && (endsWith(name, kBodyExt) || endsWith(name, kErrorExt)));
}

// What an existing directory holds: nothing of value (the leftovers of a
// run stopped before its run.json, to remove), a partial archive, or
// something to refuse (the reason).
struct DirState {
  std::vector<fs::path> leftovers;
  bool partial = false;
  PartialArchive found;
  bool seriesFiles = false;  // complete series files, whether they read back or not
  std::string refusal;
};

// The entries of dir in name order, so that messages do not depend on the
// file system's order.
std::string listEntries(const fs::path& dir, std::vector<fs::directory_entry>* out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  while (!ec && it != end) {
    out->push_back(*it);
    it.increment(ec);
  }
  std::sort(out->begin(), out->end());
  return ec ? errnoReason(ec.value()) : "";
}

bool isPlainFile(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_regular_file(ec) && !e.is_symlink(ec);
}

std::string foreignEntry(std::string_view name) {
  return "not empty and not an archive (found \"" + std::string(name) + "\")";
}

// Whether an archived series file reads back whole: a body that inflates,
// a non-empty error text.
bool seriesFileReadsBack(const std::string& dir, const std::string& rel) {
  FileBytes f = readArchiveFile(dir, rel);
  if (!f.err.empty()) return false;
  if (endsWith(rel, kErrorExt)) return !f.bytes.empty();
  return gunzipBytes(f.bytes, kMaxArchivedBodyBytes).err.empty();
}

// Goes through a series directory: temporary files are leftovers, complete
// series files that read back are noted in st->found, anything else is
// refused.
void inspectSeriesDir(const std::string& dir, const fs::directory_entry& seriesDir, DirState* st) {
  std::vector<fs::directory_entry> entries;
  st->refusal = listEntries(seriesDir.path(), &entries);
  for (const fs::directory_entry& e : entries) {
    if (!st->refusal.empty()) return;
    std::string name = e.path().filename().string();
    if (!isSeriesName(name) || !isPlainFile(e)) {
      st->refusal = foreignEntry(std::string(kSeriesDir) + "/" + name);
    } else if (isTempName(name)) {
      st->leftovers.push_back(e.path());
    } else {
      st->seriesFiles = true;
      if (seriesFileReadsBack(dir, std::string(kSeriesDir) + "/" + name)) {
        st->found.seriesFiles.insert(name);
      }
    }
  }
}

// The instrument answer of a partial archive, inflated, or "".
std::string archivedInstruments(const std::string& dir) {
  FileBytes f = readArchiveFile(dir, kInstrumentsFile);
  if (!f.err.empty()) return "";
  GzipResult plain = gunzipBytes(f.bytes, kMaxArchivedBodyBytes);
  return plain.err.empty() ? std::move(plain.bytes) : "";
}

DirState inspectDirectory(const std::string& dir) {
  DirState st;
  FileBytes runFile = readArchiveFile(dir, kRunFile);
  const bool hasRunFile = runFile.err.empty();
  const std::string runErr = hasRunFile ? decodeRunFile(runFile.bytes, &st.found.run) : runFile.err;
  struct stat manifest;
  if (::lstat(joinPath(dir, kManifestFile).c_str(), &manifest) == 0) {
    std::string when = runErr.empty() ? " of the run at " + st.found.run.runAt : "";
    st.refusal = "holds the complete archive" + when + "; remove it or choose another directory";
    return st;
  }
  std::vector<fs::directory_entry> top;
  st.refusal = listEntries(dir, &top);
  bool archiveFiles = false;  // files that only a run past its run.json writes
  for (const fs::directory_entry& e : top) {
    if (!st.refusal.empty()) return st;
    std::string name = e.path().filename().string();
    std::error_code ec;
    if (name == kSeriesDir && e.is_directory(ec) && !e.is_symlink(ec)) {
      inspectSeriesDir(dir, e, &st);
      archiveFiles = archiveFiles || st.seriesFiles;
    } else if (!isArchiveTopName(name) || !isPlainFile(e)) {
      st.refusal = foreignEntry(name);
    } else if (isTempName(name)) {
      st.leftovers.push_back(e.path());
    } else {
      archiveFiles = archiveFiles || name != kRunFile;
      st.leftovers.push_back(e.path());
    }
  }
  if (!st.refusal.empty()) return st;
  if (hasRunFile && runErr.empty()) {
    st.partial = true;
    st.found.instrumentsBody = archivedInstruments(dir);
  } else if (hasRunFile) {
    st.refusal = "not empty and not an archive (" + std::string(kRunFile) + ": " + runErr + ")";
  } else if (archiveFiles) {
    st.refusal = "not empty and not an archive (no readable " + std::string(kRunFile) + ")";
  }
  return st;
}

// Takes dir's lock, held until the process ends. "" or the refusal; a file
// system without locks leaves the run unlocked.
std::string lockDirectory(const std::string& dir, int* lockFd) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return "";
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    return err == EWOULDBLOCK ? "in use by another run" : "";
  }
  *lockFd = fd;
  return "";
}

}  // namespace


OpenedArchive openArchive(const std::string& dir, const ArchiveRun& run) {
  OpenedArchive opened;
  ArchiveWriter& w = opened.writer;
  w.dir = dir;
  std::error_code ec;
  if (fs::exists(dir, ec) && !fs::is_directory(dir, ec)) {
    opened.err = archiveError(dir, "not a directory");
    return opened;
  }
  fs::create_directories(dir, ec);
  if (ec) {
    w.err = archiveError(dir, errnoReason(ec.value()));
    return opened;
  }
  // A complete archive is refused without waiting for a run that may still
  // hold it; anything else is looked at under the lock.
  struct stat manifest;
  std::string refusal = ::lstat(joinPath(dir, kManifestFile).c_str(), &manifest) == 0
                            ? inspectDirectory(dir).refusal
                            : lockDirectory(dir, &w.lockFd);
  if (!refusal.empty()) {
    opened.err = archiveError(dir, refusal);
    return opened;
  }
  DirState st = inspectDirectory(dir);
  if (!st.refusal.empty()) {
    opened.err = archiveError(dir, st.refusal);
    if (w.lockFd >= 0) ::close(w.lockFd);
    w.lockFd = -1;
    return opened;
  }
  if (st.partial) {
    opened.resumable = true;
    opened.partial = std::move(st.found);
    return opened;
  }
  for (const fs::path& p : st.leftovers) {
    if (!fs::remove(p, ec) && ec) {
      w.err = archiveError(p.string(), errnoReason(ec.value()));
      return opened;
    }
  }
  const std::string seriesDir = joinPath(dir, kSeriesDir);
  if (::mkdir(seriesDir.c_str(), 0777) != 0 && errno != EEXIST) {
    w.err = archiveError(seriesDir, errnoReason(errno));
    return opened;
  }
  putFile(w, kRunFile, encodeRunFile(run));
  return opened;
}

bool partialHoldsSeries(const PartialArchive& p, const SeriesKey& key, std::string* file) {
  const std::string stem = seriesFileStem(key);
  const bool body = p.seriesFiles.count(stem + kBodyExt) != 0;
  const bool error = p.seriesFiles.count(stem + kErrorExt) != 0;
  if (body == error) return false;  // neither, or a series with two answers
  *file = stem + (body ? kBodyExt : kErrorExt);
  return true;
}

namespace {

// Records the digest of a file that stays in the archive as it is.
void keepFile(ArchiveWriter& w, const std::string& rel) {
  if (!w.err.empty()) return;
  FileBytes f = readArchiveFile(w.dir, rel);
  Digest d = f.err.empty() ? sha256Of(f.bytes) : Digest{};
  if (!f.err.empty()) {
    w.err = f.err;
  } else if (!d.err.empty()) {
    w.err = archiveError(joinPath(w.dir, rel), d.err);
  } else {
    w.written[rel] = d.hex;
  }
}

void removeUnlessKept(ArchiveWriter& w, const fs::path& dir, const std::set<std::string>& keep) {
  std::vector<fs::directory_entry> entries;
  if (std::string err = listEntries(dir, &entries); !err.empty()) {
    w.err = archiveError(dir.string(), err);
    return;
  }
  for (const fs::directory_entry& e : entries) {
    std::string name = e.path().filename().string();
    std::error_code ec;
    if (keep.count(name) != 0 || (name == kSeriesDir && e.is_directory(ec))) continue;
    if (!fs::remove(e.path(), ec) && ec) {
      w.err = archiveError(e.path().string(), errnoReason(ec.value()));
      return;
    }
  }
}

}  // namespace

void resumeArchive(ArchiveWriter& w, bool keepInstruments,
                   const std::set<std::string>& keepSeries) {
  if (!w.err.empty()) return;
  std::set<std::string> keepTop = {kRunFile};
  if (keepInstruments) keepTop.insert(kInstrumentsFile);
  const std::string seriesDir = joinPath(w.dir, kSeriesDir);
  if (::mkdir(seriesDir.c_str(), 0777) != 0 && errno != EEXIST) {
    w.err = archiveError(seriesDir, errnoReason(errno));
    return;
  }
  removeUnlessKept(w, seriesDir, keepSeries);
  if (w.err.empty()) removeUnlessKept(w, w.dir, keepTop);
  for (const std::string& rel : keepTop) keepFile(w, rel);
}

ArchivedSeries takeArchivedSeries(ArchiveWriter& w, const SeriesKey& key) {
  ArchivedSeries s;
  const std::string stem = std::string(kSeriesDir) + "/" + seriesFileStem(key);
  const std::string bodyRel = stem + kBodyExt;
  const std::string errorRel = stem + kErrorExt;
  FileBytes body = readArchiveFile(w.dir, bodyRel);
  FileBytes error = body.err.empty() ? FileBytes{} : readArchiveFile(w.dir, errorRel);
  const bool isBody = body.err.empty();
  FileBytes& f = isBody ? body : error;
  const std::string& rel = isBody ? bodyRel : errorRel;
  if (f.err.empty()) {
    Digest d = sha256Of(f.bytes);
    if (isBody) {
      GzipResult plain = gunzipBytes(f.bytes, kMaxArchivedBodyBytes);
      s.body = std::move(plain.bytes);
      s.err = plain.err.empty() ? "" : archiveError(joinPath(w.dir, rel), plain.err);
    } else {
      s.error = std::move(f.bytes);
      if (s.error.empty()) s.err = archiveError(joinPath(w.dir, rel), "empty error text");
    }
    if (s.err.empty() && !d.err.empty()) s.err = archiveError(joinPath(w.dir, rel), d.err);
    if (s.err.empty()) {
      w.written[rel] = d.hex;
      return s;
    }
  } else {
    s.err = f.err;
  }
  // Downloaded again instead: the file goes, so that the new answer is the
  // series' only one.
  ::unlink(joinPath(w.dir, bodyRel).c_str());
  ::unlink(joinPath(w.dir, errorRel).c_str());
  s.body.clear();
  s.error.clear();
  return s;
}

}  // namespace corvane
