// The opening of a directory for a run's archive (refusing what is not an
// archive of a stopped run, taking the lock) and the continuation of a
// stopped run's partial archive: what it keeps, what it takes over.

#include <fcntl.h>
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
// series files that read back (when readBack) are noted in st->found,
// anything else is refused.
void inspectSeriesDir(const std::string& dir, const fs::directory_entry& seriesDir, bool readBack,
                      DirState* st) {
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
      if (readBack && seriesFileReadsBack(dir, std::string(kSeriesDir) + "/" + name)) {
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

// What dir holds. Without readBack only whether it is refused counts: no
// archived file but run.json is read.
DirState inspectDirectory(const std::string& dir, bool readBack) {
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
    if (name == kLockFile) {
      continue;  // whatever it is, the lock says what is wrong with it
    } else if (name == kSeriesDir && e.is_directory(ec) && !e.is_symlink(ec)) {
      inspectSeriesDir(dir, e, readBack, &st);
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
    if (readBack) st.found.instrumentsBody = archivedInstruments(dir);
  } else if (hasRunFile) {
    st.refusal = "not empty and not an archive (" + std::string(kRunFile) + ": " + runErr + ")";
  } else if (archiveFiles) {
    st.refusal = "not empty and not an archive (no readable " + std::string(kRunFile) + ")";
  }
  return st;
}

// Takes the lock of the archive in dir on its lock file, held until the
// process ends (or lockFd is closed). An open-file-description lock, so
// that it holds on NFS as well, and conflicts with any other open of the
// file, also within one process. "" or the refusal: the archive is in use
// by another run, or the lock cannot be taken (never run unlocked).
std::string lockArchive(const std::string& dir, int* lockFd) {
  const std::string path = joinPath(dir, kLockFile);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) return "cannot take the lock " + path + ": " + errnoReason(errno);
  struct stat st;
  std::string reason;
  if (::fstat(fd, &st) != 0) {
    reason = errnoReason(errno);
  } else if (!S_ISREG(st.st_mode)) {
    reason = "not a regular file";
  } else {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;  // the whole file; l_pid 0, as such locks require
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
      const int err = errno;
      if (err == EAGAIN || err == EACCES) {
        ::close(fd);
        return "in use by another run";
      }
      reason = errnoReason(err);
    }
  }
  if (!reason.empty()) {
    ::close(fd);
    return "cannot take the lock " + path + ": " + reason;
  }
  *lockFd = fd;
  return "";
}

// Makes dir and its missing parents, each made durable by a sync of its
// parent. "" or the failure as "archive <path>: <reason>".
std::string makeDirectories(const std::string& dir) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = fs::path(dir); !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) {
      return archiveError(dir, errnoReason(errno));
    }
    const fs::path parent = it->parent_path();
    if (std::string err = syncDirectory(parent.empty() ? "." : parent.string()); !err.empty()) {
      return err;
    }
  }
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
  w.err = makeDirectories(dir);
  if (!w.err.empty()) return opened;
  // What is refused is refused before the lock file is made, and so left
  // as it was; the rest is looked at again under the lock.
  std::string refusal = inspectDirectory(dir, false).refusal;
  if (refusal.empty()) refusal = lockArchive(dir, &w.lockFd);
  if (!refusal.empty()) {
    opened.err = archiveError(dir, refusal);
    return opened;
  }
  DirState st = inspectDirectory(dir, true);
  if (!st.refusal.empty()) {
    opened.err = archiveError(dir, st.refusal);
    ::close(w.lockFd);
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
  w.runFile = encodeRunFile(run);
  return opened;
}

void beginArchive(ArchiveWriter& w) {
  if (!w.err.empty() || w.runFile.empty()) return;
  const std::string seriesDir = joinPath(w.dir, kSeriesDir);
  if (::mkdir(seriesDir.c_str(), 0777) != 0 && errno != EEXIST) {
    w.err = archiveError(seriesDir, errnoReason(errno));
    return;
  }
  putFile(w, kRunFile, w.runFile);
  // series/ and run.json last before any other file: an archived file
  // without them would leave a directory that is not an archive.
  if (w.err.empty()) w.err = syncDirectory(w.dir);
  w.runFile.clear();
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
    if (keep.count(name) != 0 || name == kLockFile || (name == kSeriesDir && e.is_directory(ec))) {
      continue;
    }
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
