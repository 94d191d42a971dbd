// SHA-256 through libcrypto's EVP interface, streamed for files.

#include "sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "records.h"

namespace corvane {

namespace {

constexpr size_t kReadChunk = 256 * 1024;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Each byte becomes two digits, high nibble first, so a 32-byte digest gives 64 characters; the
// byte 0xA5, for example, gives "a5".
std::string hexOf(const unsigned char* p, unsigned n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (unsigned i = 0; i < n; i++) {
    s.push_back(kHex[p[i] >> 4]);
    s.push_back(kHex[p[i] & 0xF]);
  }
  return s;
}

// Returns an empty pointer when allocation or initialisation fails, so callers test the pointer
// instead of a separate status.
MdCtx startDigest() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
  return ctx;
}

bool finishDigest(EVP_MD_CTX* ctx, Digest* d) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (EVP_DigestFinal_ex(ctx, md, &n) != 1) return false;
  d->hex = hexOf(md, n);
  return true;
}

}  // namespace

Digest sha256Of(std::string_view data) {
  Digest d;
  MdCtx ctx = startDigest();
  if (!ctx || EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      !finishDigest(ctx.get(), &d)) {
    d.err = "sha256: libcrypto failed";
    return d;
  }
  d.bytes = static_cast<int64_t>(data.size());
  return d;
}

Digest sha256OfFile(const std::string& path) {
  Digest d;
  // O_NONBLOCK lets opening a FIFO that has no writer return at once instead of waiting, so the
  // fstat check below can refuse it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    d.err = "open " + path + ": " + errnoReason(errno);
    return d;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    d.err = "read " + path + ": not a regular file";
    ::close(fd);
    return d;
  }
  MdCtx ctx = startDigest();
  std::string buf(kReadChunk, '\0');
  // A failed update resets ctx and a read error sets err, and either one ends the loop. A read of
  // zero bytes is end of file.
  while (ctx && d.err.empty()) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) d.err = "read " + path + ": " + errnoReason(errno);
    if (n <= 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) ctx.reset();
    d.bytes += n;
  }
  ::close(fd);
  // A read error keeps its own message; only a libcrypto failure is reported as such, and it
  // clears any partial hex.
  if (d.err.empty() && (!ctx || !finishDigest(ctx.get(), &d))) d.err = "sha256: libcrypto failed";
  if (!d.err.empty()) d.hex.clear();
  return d;
}

}  // namespace corvane
