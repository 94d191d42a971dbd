// The run archive's reading for a replay: run.json, the manifest, and each
// file checked against the manifest's digest before it is used.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "archive.h"
#include "archive_internal.h"
#include "gzip.h"
#include "records.h"
#include "sha256.h"

namespace corvane {

namespace archive_detail {

namespace {

using Json = nlohmann::json;

// Decodes lowercase hex only: an odd length, an uppercase digit or any other byte fails. For
// example "0f" gives the one byte 15. out is cleared first, so on failure it may hold the bytes
// decoded before the bad pair.
bool bytesOfHex(std::string_view hex, std::string* out) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// Reads member key of obj as a text (from key_hex when present); returns
// false when it is missing or not a text.
bool readText(const Json& obj, const std::string& key, std::string* dst) {
  // When key_hex is present it decides alone: a non-text or undecodable value fails even if a
  // plain key member is also present.
  auto hex = obj.find(key + "_hex");
  if (hex != obj.end()) return hex->is_string() && bytesOfHex(hex->get_ref<const std::string&>(), dst);
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return false;
  *dst = it->get_ref<const std::string&>();
  return true;
}

// Floats and missing members fail and leave dst unchanged. An unsigned value above INT64_MAX is
// refused here instead of wrapping to a negative number in get<int64_t>.
bool readInt(const Json& obj, const std::string& key, int64_t* dst) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return false;
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
  *dst = it->get<int64_t>();
  return true;
}

}  // namespace

std::string joinPath(const std::string& dir, std::string_view rel) {
  // An empty dir gives rel alone, a path relative to the working directory.
  if (dir.empty()) return std::string(rel);
  return dir.back() == '/' ? dir + std::string(rel) : dir + "/" + std::string(rel);
}

std::string archiveError(const std::string& path, std::string_view reason) {
  return "archive " + path + ": " + std::string(reason);
}

// Parses run.json; returns "" or the reason it cannot be used.
std::string decodeRunFile(std::string_view text, ArchiveRun* run) {
  // Parsing without exceptions: malformed text comes back as a discarded value instead of
  // throwing.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "not a run file (not a JSON object)";
  if (!readInt(j, "format", &run->format)) return "not a run file (no format)";
  // The format is checked before every other member, so a run file of another format is reported
  // by its format and not as a missing member.
  if (run->format != kArchiveFormat) {
    return "archive format " + std::to_string(run->format) + " is not known (this program reads format " +
           std::to_string(kArchiveFormat) + ")";
  }
  auto opts = j.find("options");
  // The && chain stops at the first failure, so run may be left partly filled when an error text
  // is returned.
  bool ok = readText(j, "program_version", &run->programVersion) &&
            readText(j, "run_at", &run->runAt) && readText(j, "host", &run->host) &&
            readText(j, "api_base", &run->apiBase) && opts != j.end() && opts->is_object() &&
            readInt(*opts, "shard", &run->shard) && readInt(*opts, "shards", &run->shards) &&
            readInt(*opts, "max_symbols", &run->maxSymbols) && readText(*opts, "out", &run->out) &&
            readText(*opts, "trades_out", &run->tradesOut);
  // The default is reset here so that a run file without "candles" reads as 300. A present value
  // must be an integer from 80 to 100000; 50, for instance, makes the whole file unusable.
  run->candles = 300;
  if (ok && opts->contains("candles")) {
    ok = readInt(*opts, "candles", &run->candles) && run->candles >= 80 && run->candles <= 100000;
  }
  return ok ? "" : "not a run file (a member is missing or of the wrong type)";
}

FileBytes readArchiveFile(const std::string& dir, std::string_view rel) {
  FileBytes f;
  const std::string path = joinPath(dir, rel);
  // O_NONBLOCK keeps the open of a FIFO from blocking before fstat refuses it as not a regular
  // file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    f.err = archiveError(path, errnoReason(errno));
    return f;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    f.err = archiveError(path, "not a regular file");
  } else if (static_cast<uint64_t>(st.st_size) > kMaxArchiveFileBytes) {
    f.err = archiveError(path, "larger than " + std::to_string(kMaxArchiveFileBytes) + " bytes");
  }
  char buf[64 * 1024];
  while (f.err.empty()) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried; any other error ends the loop with err set.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) f.err = archiveError(path, errnoReason(errno));
    if (n <= 0) break;
    f.bytes.append(buf, static_cast<size_t>(n));
    if (f.bytes.size() > kMaxArchiveFileBytes) f.err = archiveError(path, "file grew while read");
  }
  ::close(fd);
  // On any failure the bytes are dropped, so a caller never acts on part of a file.
  if (!f.err.empty()) f.bytes.clear();
  return f;
}

}  // namespace archive_detail

using namespace archive_detail;

namespace {

using Json = nlohmann::json;

// "" when bytes are what the manifest recorded for rel.
std::string checkAgainstManifest(const ArchiveReader& r, const std::string& rel,
                                 std::string_view bytes) {
  // A file the manifest does not list is refused. The digest is compared with the manifest's entry
  // exactly, as text.
  auto it = r.manifest.find(rel);
  if (it == r.manifest.end()) return archiveError(joinPath(r.dir, rel), "not in the manifest");
  Digest d = sha256Of(bytes);
  if (!d.err.empty()) return archiveError(joinPath(r.dir, rel), d.err);
  if (d.hex != it->second) return archiveError(joinPath(r.dir, rel), "does not match its sha256 in the manifest");
  return "";
}

// Every member of "files" must be a 64-character text; its characters are not checked here, and
// other top-level members are ignored. Entries are added to files without clearing it first.
std::string decodeManifest(std::string_view text, std::map<std::string, std::string>* files) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "not a manifest (not a JSON object)";
  auto it = j.find("files");
  if (it == j.end() || !it->is_object()) return "not a manifest (no files)";
  for (auto f = it->begin(); f != it->end(); ++f) {
    if (!f->is_string() || f->get_ref<const std::string&>().size() != 64) {
      return "not a manifest (bad sha256 of " + f.key() + ")";
    }
    (*files)[f.key()] = f->get<std::string>();
  }
  return "";
}

// Reads an archived gzip file, inflates it up to cap bytes and checks it
// against the manifest. A file that is as recorded but inflates beyond cap
// comes back empty with overCap.
FileBytes readGzipFile(const ArchiveReader& r, const std::string& rel, size_t cap) {
  FileBytes f = readArchiveFile(r.dir, rel);
  if (!f.err.empty()) return f;
  // The cap is never more than kMaxArchivedBodyBytes, whatever the caller asks for.
  GzipResult plain = gunzipBytes(f.bytes, std::min(cap, kMaxArchivedBodyBytes));
  // The manifest is checked against the gzip bytes as stored, and only when inflating succeeded or
  // merely hit the limit. Any other inflate failure is reported as damage without consulting the
  // manifest.
  std::string err = plain.err.empty() || plain.overLimit
                        ? checkAgainstManifest(r, rel, f.bytes)
                        : archiveError(joinPath(r.dir, rel), plain.err);
  // overCap is set only when the stored bytes match the manifest, so an altered oversized file is
  // reported as a mismatch, not as too large.
  f.overCap = err.empty() && plain.overLimit;
  f.bytes = err.empty() && !f.overCap ? std::move(plain.bytes) : "";
  f.err = err;
  return f;
}

}  // namespace

// The order matters: run.json is decoded first, so a wrong format is reported before a missing
// manifest. It can only be checked against its digest once the manifest is loaded. The first
// failure returns with the reader partly filled.
OpenedReplay openReplay(const std::string& dir, const ReplayBodyCaps& caps) {
  OpenedReplay o;
  ArchiveReader& r = o.reader;
  r.dir = dir;
  r.caps = caps;
  FileBytes run = readArchiveFile(dir, kRunFile);
  if (!run.err.empty()) {
    o.err = run.err;
    return o;
  }
  if (std::string why = decodeRunFile(run.bytes, &r.run); !why.empty()) {
    o.err = archiveError(joinPath(dir, kRunFile), why);
    return o;
  }
  FileBytes manifest = readArchiveFile(dir, kManifestFile);
  if (!manifest.err.empty()) {
    o.err = manifest.err;
    return o;
  }
  if (std::string why = decodeManifest(manifest.bytes, &r.manifest); !why.empty()) {
    o.err = archiveError(joinPath(dir, kManifestFile), why);
    return o;
  }
  if (std::string err = checkAgainstManifest(r, kRunFile, run.bytes); !err.empty()) {
    o.err = err;
    return o;
  }
  FileBytes instruments = readGzipFile(r, kInstrumentsFile, caps.instruments);
  if (!instruments.err.empty()) {
    o.err = instruments.err;
    return o;
  }
  // A too-large instrument answer is not an error: err stays empty and instrumentsBody is empty.
  o.instrumentsTooLarge = instruments.overCap;
  r.instrumentsBody = std::move(instruments.bytes);
  return o;
}

ArchivedSeries readSeries(const ArchiveReader& r, const SeriesKey& key) {
  ArchivedSeries s;
  const std::string stem = std::string(kSeriesDir) + "/" + seriesFileStem(key);
  const std::string bodyRel = stem + kBodyExt;
  const std::string errorRel = stem + kErrorExt;
  const bool hasBody = r.manifest.count(bodyRel) != 0;
  const bool hasError = r.manifest.count(errorRel) != 0;
  // Exactly one of the two files must be listed. When neither is listed the error names the body
  // path.
  if (hasBody == hasError) {
    s.err = archiveError(joinPath(r.dir, bodyRel),
                         hasBody ? "the manifest lists both a body and an error" : "not in the manifest");
    return s;
  }
  if (hasBody) {
    FileBytes f = readGzipFile(r, bodyRel, r.caps.series);
    s.body = std::move(f.bytes);
    s.err = f.err;
    s.bodyTooLarge = f.overCap;
    return s;
  }
  // An error text is stored raw, not gzipped, so it is read and checked against the manifest
  // directly.
  FileBytes f = readArchiveFile(r.dir, errorRel);
  if (f.err.empty()) f.err = checkAgainstManifest(r, errorRel, f.bytes);
  // An empty text is refused even when it matches its digest, since a series' error always has
  // words.
  if (f.err.empty() && f.bytes.empty()) f.err = archiveError(joinPath(r.dir, errorRel), "empty error text");
  if (f.err.empty()) s.error = std::move(f.bytes);
  s.err = f.err;
  return s;
}

// Only the manifest is consulted: no file is read, so a listed file may still fail in readSeries.
bool holdsSeries(const ArchiveReader& r, const SeriesKey& key) {
  const std::string stem = std::string(kSeriesDir) + "/" + seriesFileStem(key);
  return r.manifest.count(stem + kBodyExt) != 0 || r.manifest.count(stem + kErrorExt) != 0;
}

}  // namespace corvane
