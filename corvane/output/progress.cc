// The terminal status line of a sweep.

#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace corvane {

namespace {

constexpr int kDefaultWidth = 80;

std::string clockText(double seconds) {
  int64_t s = static_cast<int64_t>(seconds + 0.5);
  char buf[32];
  if (s >= 3600) {
    // Rounds to the nearest second, and only the hour field goes unpadded: 3725.6 seconds becomes
    // 3726 and prints "1:02:06", while 59.5 becomes 60 and prints "01:00".
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%02lld:%02lld", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
  }
  return buf;
}

int terminalWidth(int fd) {
  struct winsize ws;
  // A width of 0, or an ioctl failure such as on a non-terminal, falls back to the default width.
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return kDefaultWidth;
}

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    // A short write continues from the new offset, but an error or a zero-byte write stops at once
    // without retrying, even on EINTR.
    if (n <= 0) return;  // the line is a courtesy: never fail the run for it
    off += static_cast<size_t>(n);
  }
}

// Cuts s to at most max characters, counting UTF-8 sequences as one.
std::string cutToWidth(const std::string& s, int max) {
  int chars = 0;
  for (size_t i = 0; i < s.size(); i++) {
    // Only bytes that are not 10xxxxxx continuation bytes start a character. So with max 3,
    // "héllo" is cut at the lead byte of the fourth character and returns "hél".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == max) return s.substr(0, i);
      chars++;
    }
  }
  return s;
}

// Exchange data is shown on a terminal: control characters (C0, DEL and
// the C1 range, which some terminals obey) become '?'.
std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // C1 controls are the two-byte sequences C2 80 to C2 9F; both bytes become a single '?'.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      out += '?';
      i++;
    } else if (c < 0x20 || c == 0x7F) {
      out += '?';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

Progress startProgress(int64_t symbols, int64_t intervals) {
  Progress p;
  p.symbols = symbols;
  p.intervals = intervals;
  p.start = std::chrono::steady_clock::now();
  if (isatty(STDERR_FILENO) == 1) p.fd = STDERR_FILENO;
  return p;
}

std::string progressText(int64_t seriesDone, int64_t symbols, int64_t intervals,
                         std::string_view symbol, std::string_view interval, int64_t failed,
                         double elapsedSec, int width) {
  int64_t total = symbols * intervals;
  // Counts only symbols whose every interval has finished: 7 series done at 3 intervals per symbol
  // gives 2.
  int64_t symbolsDone = intervals > 0 ? seriesDone / intervals : 0;
  std::string line = "corvane " + std::to_string(symbolsDone) + "/" + std::to_string(symbols) +
                     " symbols | " + printable(symbol) + " " + printable(interval) +
                     " | failed " + std::to_string(failed) + " | " + clockText(elapsedSec) +
                     " elapsed";
  if (seriesDone > 0 && total > seriesDone) {
    // Average time per finished series times the series still left: 30 s for 10 of 40 series gives
    // 90 s, shown as "01:30".
    double left = elapsedSec / static_cast<double>(seriesDone) * static_cast<double>(total - seriesDone);
    line += " | ~" + clockText(left) + " left";
  }
  return cutToWidth(line, width > 1 ? width - 1 : 1);
}

void showProgress(Progress& p, int64_t seriesDone, std::string_view symbol,
                  std::string_view interval, int64_t failed) {
  if (p.fd < 0) return;
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - p.start).count();
  std::string text = progressText(seriesDone, p.symbols, p.intervals, symbol, interval, failed,
                                  elapsed, terminalWidth(p.fd));
  // A carriage return plus erase-to-end-of-line wipes the previous text before redrawing it in
  // place.
  writeAll(p.fd, "\r\x1b[K" + text);
  p.drawn = true;
}

void clearProgress(Progress& p) {
  // Nothing is written unless a line was actually drawn.
  if (p.fd < 0 || !p.drawn) return;
  writeAll(p.fd, "\r\x1b[K");
  p.drawn = false;
}

}  // namespace corvane
