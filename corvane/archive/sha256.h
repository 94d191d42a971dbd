// SHA-256 digests (through OpenSSL's libcrypto) as lowercase hex, the form
// sha256sum prints: of bytes in memory, and of a whole regular file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct Digest {
  std::string hex;    // 64 lowercase hex digits; empty on failure
  int64_t bytes = 0;  // how many bytes were hashed
  std::string err;    // empty on success
};

Digest sha256Of(std::string_view data);

// Reads the file at path to its end. Only regular files are hashed: a pipe
// or a device fails with "not a regular file" rather than being consumed.
// Errors read "<operation> <path>: <reason>".
Digest sha256OfFile(const std::string& path);

}  // namespace corvane
