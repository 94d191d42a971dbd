// gzip through zlib's deflate/inflate with a gzip wrapper (window bits 15+16).

#include "gzip.h"

#include <zlib.h>

#include <algorithm>

namespace corvane {

namespace {

constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemLevel = 8;
constexpr size_t kChunk = 64 * 1024;

}  // namespace

GzipResult gzipBytes(std::string_view data) {
  GzipResult r;
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    r.err = "gzip: cannot initialise zlib";
    return r;
  }
  // zlib's default gzip header carries no name and a zero time stamp.
  r.bytes.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(r.bytes.data());
  zs.avail_out = static_cast<uInt>(r.bytes.size());
  int rc = deflate(&zs, Z_FINISH);
  if (rc == Z_STREAM_END) {
    r.bytes.resize(zs.total_out);
  } else {
    r.bytes.clear();
    r.err = "gzip: deflate failed";
  }
  deflateEnd(&zs);
  return r;
}

GzipResult gunzipBytes(std::string_view gz, size_t maxBytes) {
  GzipResult r;
  z_stream zs{};
  if (inflateInit2(&zs, kGzipWindowBits) != Z_OK) {
    r.err = "gzip: cannot initialise zlib";
    return r;
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  // The size the trailer claims (modulo 2^32), within the cap: one buffer
  // instead of one grown step by step. Only a hint; a false one costs at
  // most the cap's room.
  if (gz.size() >= 18) {
    const auto* tail = reinterpret_cast<const unsigned char*>(gz.data() + gz.size() - 4);
    const size_t claimed = tail[0] | (size_t{tail[1]} << 8) | (size_t{tail[2]} << 16) |
                           (size_t{tail[3]} << 24);
    r.bytes.reserve(std::min(claimed, maxBytes) + 1);
  }
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (r.bytes.size() > maxBytes) break;
    size_t room = std::min(kChunk, maxBytes - r.bytes.size() + 1);
    size_t used = r.bytes.size();
    r.bytes.resize(used + room);
    zs.next_out = reinterpret_cast<Bytef*>(r.bytes.data() + used);
    zs.avail_out = static_cast<uInt>(room);
    rc = inflate(&zs, Z_NO_FLUSH);
    r.bytes.resize(used + (room - zs.avail_out));
    // No progress with all input consumed: the stream stops short.
    if (rc == Z_BUF_ERROR) break;
  }
  if (r.bytes.size() > maxBytes) {
    r.err = "gzip data inflates beyond " + std::to_string(maxBytes) + " bytes";
    r.overLimit = true;
  } else if (rc == Z_STREAM_END) {
    if (zs.avail_in != 0) r.err = "trailing data after gzip stream";
  } else if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0)) {
    r.err = "truncated gzip data";
  } else {
    r.err = std::string("corrupt gzip data (") + (zs.msg != nullptr ? zs.msg : "zlib error") + ")";
  }
  inflateEnd(&zs);
  if (!r.err.empty()) r.bytes.clear();
  return r;
}

}  // namespace corvane
