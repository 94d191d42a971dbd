// The run archive's writing: file names, atomic file writes, run.json and
// the manifest in our own JSON writer's style, and the continuation of a
// stopped run's partial archive.

#include "archive.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "archive_internal.h"
#include "gzip.h"
#include "json_writer.h"
#include "records.h"
#include "sha256.h"
#include "version.h"

namespace corvane {

using namespace archive_detail;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr size_t kMaxEncodedIdBytes = 160;
constexpr size_t kCutEncodedIdBytes = 96;
constexpr size_t kIdHashHexDigits = 32;

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// --- names ---

bool keptInName(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '-';
}

// Percent-encodes a name component. The empty text becomes a lone "%",
// which no other text encodes to.
std::string encodeNameComponent(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (s.empty()) return "%";
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (keptInName(c) && !(i == 0 && c == '.')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// --- writing files ---

std::string tempNameFor(std::string_view rel) {
  size_t slash = rel.rfind('/');
  std::string_view parent = slash == std::string_view::npos ? "" : rel.substr(0, slash + 1);
  std::string_view base = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  return std::string(parent) + "." + std::string(base) + kTempExt;
}

// Writes bytes to dir/rel through a temporary name in the same directory.
// Returns "" or the failure as "archive <path>: <reason>".
std::string writeFileAtomically(const std::string& dir, std::string_view rel,
                                std::string_view bytes) {
  const std::string path = joinPath(dir, rel);
  const std::string temp = joinPath(dir, tempNameFor(rel));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return archiveError(path, errnoReason(errno));
  std::string reason;
  size_t done = 0;
  while (done < bytes.size() && reason.empty()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) reason = errnoReason(errno);
    if (n > 0) done += static_cast<size_t>(n);
  }
  // Synced before the rename, so that the name never shows a file that a
  // crash could still cut short.
  if (reason.empty() && ::fsync(fd) != 0) reason = errnoReason(errno);
  if (::close(fd) != 0 && reason.empty()) reason = errnoReason(errno);
  if (reason.empty() && ::rename(temp.c_str(), path.c_str()) != 0) reason = errnoReason(errno);
  if (!reason.empty()) {
    ::unlink(temp.c_str());
    return archiveError(path, reason);
  }
  return "";
}

// Archives one file unless the writer has failed before.
void putFile(ArchiveWriter& w, const std::string& rel, std::string_view bytes) {
  if (!w.err.empty()) return;
  if (w.written.count(rel) != 0) {
    w.err = archiveError(joinPath(w.dir, rel), "written twice");
    return;
  }
  Digest d = sha256Of(bytes);
  if (!d.err.empty()) {
    w.err = archiveError(joinPath(w.dir, rel), d.err);
    return;
  }
  w.err = writeFileAtomically(w.dir, rel, bytes);
  if (w.err.empty()) w.written[rel] = d.hex;
}

void putGzipFile(ArchiveWriter& w, const std::string& rel, std::string_view data) {
  if (!w.err.empty()) return;
  GzipResult gz = gzipBytes(data);
  if (!gz.err.empty()) {
    w.err = archiveError(joinPath(w.dir, rel), gz.err);
    return;
  }
  putFile(w, rel, gz.bytes);
}

// --- JSON texts ---

std::string hexOfBytes(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

// Appends "key":"value". JSON text cannot carry bytes that are not UTF-8,
// which the JSON writer replaces; a text that would not read back exactly
// also gets "key_hex" with its bytes, which the reader prefers.
void appendTextMember(std::string* out, std::string_view key, std::string_view value) {
  std::string quoted;
  appendJSONString(&quoted, value);
  out->append("\"").append(key).append("\":").append(quoted);
  Json back = Json::parse(quoted, nullptr, false);
  if (!back.is_string() || back.get_ref<const std::string&>() != value) {
    out->append(",\"").append(key).append("_hex\":\"").append(hexOfBytes(value)).append("\"");
  }
}

void appendIntMember(std::string* out, std::string_view key, int64_t v) {
  out->append("\"").append(key).append("\":");
  appendJSONInt(out, v);
}

std::string encodeRunFile(const ArchiveRun& run) {
  std::string s = "{";
  appendIntMember(&s, "format", kArchiveFormat);
  s += ",";
  appendTextMember(&s, "program_version", kProgramVersion);
  s += ",";
  appendTextMember(&s, "run_at", run.runAt);
  s += ",";
  appendTextMember(&s, "host", run.host);
  s += ",";
  appendTextMember(&s, "api_base", run.apiBase);
  s += ",\"options\":{";
  appendIntMember(&s, "shard", run.shard);
  s += ",";
  appendIntMember(&s, "shards", run.shards);
  s += ",";
  appendIntMember(&s, "max_symbols", run.maxSymbols);
  s += ",";
  appendTextMember(&s, "out", run.out);
  s += ",";
  appendTextMember(&s, "trades_out", run.tradesOut);
  s += "}}\n";
  return s;
}

// --- opening for writing ---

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

// Syncs a directory, so that the names renamed into it last.
std::string syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return archiveError(dir, errnoReason(errno));
  std::string err = ::fsync(fd) == 0 ? "" : archiveError(dir, errnoReason(errno));
  ::close(fd);
  return err;
}

}  // namespace

SeriesKey seriesKeyAt(const std::vector<std::string>& symbols, size_t pos,
                      std::string_view interval) {
  SeriesKey key{symbols[pos], interval, 0};
  for (size_t i = 0; i <= pos; i++) {
    if (symbols[i] == symbols[pos]) key.occurrence++;
  }
  return key;
}

std::string seriesFileStem(const SeriesKey& key) {
  std::string id = encodeNameComponent(key.instId);
  if (id.size() > kMaxEncodedIdBytes) {
    Digest d = sha256Of(key.instId);
    id = id.substr(0, kCutEncodedIdBytes) + "+" + d.hex.substr(0, kIdHashHexDigits);
  }
  if (key.occurrence != 1) {
    id += '~';
    id += std::to_string(key.occurrence);
  }
  return id + "." + encodeNameComponent(key.interval);
}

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

void archiveInstruments(ArchiveWriter& w, std::string_view body) {
  putGzipFile(w, kInstrumentsFile, body);
}

void archiveSeriesBody(ArchiveWriter& w, const SeriesKey& key, std::string_view body) {
  putGzipFile(w, std::string(kSeriesDir) + "/" + seriesFileStem(key) + kBodyExt, body);
}

void archiveSeriesError(ArchiveWriter& w, const SeriesKey& key, std::string_view error) {
  std::string rel = std::string(kSeriesDir) + "/" + seriesFileStem(key) + kErrorExt;
  if (w.err.empty() && error.empty()) {
    w.err = archiveError(joinPath(w.dir, rel), "empty error text");
    return;
  }
  putFile(w, rel, error);
}

void archiveSummary(ArchiveWriter& w, std::string_view text) { putFile(w, kSummaryFile, text); }

namespace {

// Appends {"path":…,"bytes":…,"sha256":…} for one output file; a file that
// is not regular gets null digests, and one that was cut short
// {"path":…,"incomplete":true,"bytes":null,"sha256":null}. Returns "" or why
// it cannot be hashed.
std::string appendOutputDigest(std::string* out, const std::string& path, bool complete) {
  struct stat st;
  bool regular = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  out->append("{");
  appendTextMember(out, "path", path);
  if (!complete) out->append(",\"incomplete\":true");
  if (!regular || !complete) {
    out->append(",\"bytes\":null,\"sha256\":null}");
    return "";
  }
  Digest d = sha256OfFile(path);
  if (!d.err.empty()) return d.err;
  out->append(",");
  appendIntMember(out, "bytes", d.bytes);
  out->append(",\"sha256\":\"").append(d.hex).append("\"}");
  return "";
}

}  // namespace

void finishArchive(ArchiveWriter& w, const std::string& resultsPath, const std::string& tradesPath,
                   const OutputsComplete& complete) {
  if (!w.err.empty()) return;
  const std::string manifestPath = joinPath(w.dir, kManifestFile);
  std::string m = "{\"results\":";
  if (std::string e = appendOutputDigest(&m, resultsPath, complete.results); !e.empty()) {
    w.err = archiveError(manifestPath, e);
    return;
  }
  m += ",\"trades\":";
  if (tradesPath.empty()) {
    m += "null";
  } else if (std::string e = appendOutputDigest(&m, tradesPath, complete.trades); !e.empty()) {
    w.err = archiveError(manifestPath, e);
    return;
  }
  std::string sums;
  m += ",\"files\":{";
  bool first = true;
  for (const auto& [rel, hex] : w.written) {  // ordered by name
    sums += hex + "  " + rel + "\n";
    if (!first) m += ",";
    first = false;
    appendJSONString(&m, rel);
    m += ":\"" + hex + "\"";
  }
  m += "}}\n";
  putFile(w, kSumsFile, sums);
  // Every name the manifest lists is made to last before the manifest
  // itself, and the manifest's own name after it.
  if (w.err.empty()) w.err = syncDirectory(joinPath(w.dir, kSeriesDir));
  if (w.err.empty()) w.err = syncDirectory(w.dir);
  if (w.err.empty()) w.err = writeFileAtomically(w.dir, kManifestFile, m);
  if (w.err.empty()) w.err = syncDirectory(w.dir);
}

}  // namespace corvane
