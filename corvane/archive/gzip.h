// gzip (RFC 1952) in memory, through zlib: compression with a fixed header
// (no name, no time stamp), so equal input always gives equal bytes with the
// same zlib, and a strict reader that refuses truncated or altered data
// (the trailer's CRC-32 and length are checked) and anything after the
// stream.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

struct GzipResult {
  std::string bytes;
  std::string err;  // empty on success
  bool overLimit = false;  // err is the "inflates beyond" one
};

// data as one gzip member.
GzipResult gzipBytes(std::string_view data);

// The data of the single gzip member gz. Fails with "truncated gzip data",
// "corrupt gzip data (<zlib's reason>)", "trailing data after gzip stream",
// or "gzip data inflates beyond <maxBytes> bytes" when the result would be
// larger than maxBytes (inflating stops there: at most maxBytes + 1 bytes
// are ever held).
GzipResult gunzipBytes(std::string_view gz, size_t maxBytes);

}  // namespace corvane
