// The run archive's writing: file names, atomic file writes, run.json and
// the manifest in our own JSON writer's style. Opening a directory for a
// run and continuing a stopped run's partial archive: archive_resume.cc.

#include "archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

using Json = nlohmann::json;

// An encoded instrument ID over 160 bytes is cut to its first 96 bytes, followed by "+" and the
// first 32 hex digits of the SHA-256 of the raw ID. Long IDs that share a prefix therefore still
// differ in name whenever their hashes differ.
constexpr size_t kMaxEncodedIdBytes = 160;
constexpr size_t kCutEncodedIdBytes = 96;
constexpr size_t kIdHashHexDigits = 32;

// --- names ---

bool keptInName(unsigned char c) {
  // Letters, digits, '.', '_' and '-' are kept as they are. Every other byte, '%', '~' and '+'
  // included, is percent-encoded, so those three can serve as markers in stems.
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
    // A leading '.' is encoded as %2E, so no component starts with a dot as the temporary names
    // from tempNameFor do.
    if (keptInName(c) && !(i == 0 && c == '.')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // Upper-case hex is written one byte at a time, so a multi-byte UTF-8 character becomes
      // several %XX groups; for example, '/' gives %2F.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// --- writing files ---

std::string tempNameFor(std::string_view rel) {
  // The temporary sits in the target's own directory, named "." + base + kTempExt; for example,
  // "a/b" gives "a/.b" plus kTempExt. Keeping the same directory keeps the later rename within one
  // file system.
  size_t slash = rel.rfind('/');
  std::string_view parent = slash == std::string_view::npos ? "" : rel.substr(0, slash + 1);
  std::string_view base = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  return std::string(parent) + "." + std::string(base) + kTempExt;
}

}  // namespace

namespace archive_detail {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string writeFileAtomically(const std::string& dir, std::string_view rel,
                                std::string_view bytes) {
  const std::string path = joinPath(dir, rel);
  const std::string temp = joinPath(dir, tempNameFor(rel));
  // O_TRUNC clears any file already at the temporary name, and O_NOFOLLOW refuses to open it when
  // it is a symbolic link.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return archiveError(path, errnoReason(errno));
  std::string reason;
  size_t done = 0;
  // The loop is needed because write may store fewer bytes than asked. EINTR retries, and any
  // other failure stops the loop with its reason.
  while (done < bytes.size() && reason.empty()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) reason = errnoReason(errno);
    if (n > 0) done += static_cast<size_t>(n);
  }
  // Synced before the rename, so that the name never shows a file that a
  // crash could still cut short.
  if (reason.empty() && ::fsync(fd) != 0) reason = errnoReason(errno);
  // close is always called, but its error is recorded only when nothing failed before it.
  if (::close(fd) != 0 && reason.empty()) reason = errnoReason(errno);
  if (reason.empty() && ::rename(temp.c_str(), path.c_str()) != 0) reason = errnoReason(errno);
  // On any failure the temporary is removed and the target name is left as it was.
  if (!reason.empty()) {
    ::unlink(temp.c_str());
    return archiveError(path, reason);
  }
  return "";
}

void putFile(ArchiveWriter& w, const std::string& rel, std::string_view bytes) {
  // Once an error is set, every later put does nothing, so the first error is the one kept.
  if (!w.err.empty()) return;
  // Each relative name may be written once per writer; a repeat sets an error instead of
  // overwriting the file.
  if (w.written.count(rel) != 0) {
    w.err = archiveError(joinPath(w.dir, rel), "written twice");
    return;
  }
  // The digest is taken of the exact bytes to be written, and it is recorded in written only after
  // the rename succeeds. finishArchive lists those recorded digests.
  Digest d = sha256Of(bytes);
  if (!d.err.empty()) {
    w.err = archiveError(joinPath(w.dir, rel), d.err);
    return;
  }
  w.err = writeFileAtomically(w.dir, rel, bytes);
  if (w.err.empty()) w.written[rel] = d.hex;
}

}  // namespace archive_detail

namespace {

void putGzipFile(ArchiveWriter& w, const std::string& rel, std::string_view data) {
  if (!w.err.empty()) return;
  // The digest that putFile records for this file is that of the compressed bytes, as they sit on
  // disk.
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
  // The quoted text is parsed back without exceptions. If the writer changed any byte, for example
  // one that is not UTF-8, the parse gives a different string and the _hex member is added.
  Json back = Json::parse(quoted, nullptr, false);
  if (!back.is_string() || back.get_ref<const std::string&>() != value) {
    out->append(",\"").append(key).append("_hex\":\"").append(hexOfBytes(value)).append("\"");
  }
}

void appendIntMember(std::string* out, std::string_view key, int64_t v) {
  out->append("\"").append(key).append("\":");
  appendJSONInt(out, v);
}

}  // namespace

std::string archive_detail::encodeRunFile(const ArchiveRun& run) {
  // Members are written in a fixed order with the options nested inside. candles is written only
  // when it is not 300.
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
  if (run.candles != 300) {
    s += ",";
    appendIntMember(&s, "candles", run.candles);
  }
  s += "}}\n";
  return s;
}

std::string archive_detail::syncDirectory(const std::string& dir) {
  // fsync on the directory makes the entries created or renamed in it durable, which file fsync
  // alone does not do.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return archiveError(dir, errnoReason(errno));
  std::string err = ::fsync(fd) == 0 ? "" : archiveError(dir, errnoReason(errno));
  ::close(fd);
  return err;
}

SeriesKey seriesKeyAt(const std::vector<std::string>& symbols, size_t pos,
                      std::string_view interval) {
  // occurrence counts how many times symbols[pos] appears at positions 0 through pos, so it starts
  // at 1. For symbols {A, B, A}, A has occurrence 1 at position 0 and 2 at position 2. pos must be
  // below symbols.size().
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
  // Only repeats get a suffix: occurrence 2 gives "~2", so the first occurrence keeps the plain
  // name. Encoded IDs never contain '~', so the suffix cannot be mistaken for part of an ID.
  if (key.occurrence != 1) {
    id += '~';
    id += std::to_string(key.occurrence);
  }
  return id + "." + encodeNameComponent(key.interval);
}

void archiveInstruments(ArchiveWriter& w, std::string_view body) {
  putGzipFile(w, kInstrumentsFile, body);
}

void archiveSeriesBody(ArchiveWriter& w, const SeriesKey& key, std::string_view body) {
  putGzipFile(w, std::string(kSeriesDir) + "/" + seriesFileStem(key) + kBodyExt, body);
}

void archiveSeriesError(ArchiveWriter& w, const SeriesKey& key, std::string_view error) {
  std::string rel = std::string(kSeriesDir) + "/" + seriesFileStem(key) + kErrorExt;
  // An empty error text is refused, so every error file has content. When w.err is already set the
  // check is skipped and putFile does nothing.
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
  // stat follows symbolic links, so a link to a regular file counts as regular and its target's
  // contents are hashed.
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
  // The results file is described first, then the trades file, then every file this writer put, in
  // name order. The loop writes each of those both into the files object and as a checksum line of
  // hex, two spaces and the name.
  if (std::string e = appendOutputDigest(&m, resultsPath, complete.results); !e.empty()) {
    w.err = archiveError(manifestPath, e);
    return;
  }
  m += ",\"trades\":";
  // An empty trades path means there is no trades output; it is written as null rather than
  // hashed.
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
  // The sums file is put after both texts are built, so neither the sums file nor the manifest
  // lists it.
  putFile(w, kSumsFile, sums);
  // Every name the manifest lists is made to last before the manifest
  // itself, and the manifest's own name after it.
  if (w.err.empty()) w.err = syncDirectory(joinPath(w.dir, kSeriesDir));
  if (w.err.empty()) w.err = syncDirectory(w.dir);
  // The manifest bypasses putFile, so it has no entry in written and no duplicate check.
  if (w.err.empty()) w.err = writeFileAtomically(w.dir, kManifestFile, m);
  if (w.err.empty()) w.err = syncDirectory(w.dir);
}

}  // namespace corvane
