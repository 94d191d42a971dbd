// The run's output files and standard output: see output_files.h.

#include "output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace corvane {

namespace {

// Standard output as the error texts name it.
constexpr char kStdoutName[] = "/dev/stdout";

// An output file opened for writing only but not yet truncated, so that a
// failure to open the other file can leave both as they were. Write-only
// matters on a pipe or FIFO: holding no read end ourselves, a reader that
// goes away turns the next write into an error instead of a blocked write.
struct OutputFile {
  int fd = -1;
  bool created = false;  // the file did not exist before this run
  std::string err;
};

OutputFile openOutput(const std::string& path) {
  OutputFile f;
  for (int tries = 0; tries < 2 && f.fd < 0; tries++) {
    f.fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (f.fd >= 0 || errno != ENOENT) break;
    f.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (f.fd >= 0) f.created = true;
    if (f.fd < 0 && errno != EEXIST) break;
  }
  if (f.fd < 0) f.err = "open " + path + ": " + errnoReason(errno);
  return f;
}

void abandonOutput(OutputFile& f, const std::string& path) {
  if (f.fd < 0) return;
  ::close(f.fd);
  f.fd = -1;
  if (f.created) ::unlink(path.c_str());
}

// Empties a regular file; devices and pipes are left alone.
std::string truncateOutput(const OutputFile& f, const std::string& path) {
  struct stat st;
  if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(f.fd, 0) != 0) {
    return "truncate " + path + ": " + errnoReason(errno);
  }
  return "";
}

// A file's identity, for telling whether two outputs are one file. Only
// regular files have an offset to share; pipes, terminals and devices keep
// a descriptor each, as any writer to them does, and so does a file that
// the descriptor cannot write (standard output opened for reading).
struct FileIdentity {
  bool regular = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

FileIdentity identityOf(int fd) {
  FileIdentity id;
  struct stat st;
  const int flags = fd >= 0 ? ::fcntl(fd, F_GETFL) : -1;
  const bool writable = flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
  if (writable && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    id.regular = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
  }
  return id;
}

bool sameRegularFile(const FileIdentity& a, const FileIdentity& b) {
  return a.regular && b.regular && a.dev == b.dev && a.ino == b.ino;
}

// Makes w write through standard output's descriptor instead of its own,
// where the descriptor's offset (or its append mode) says: the file is the
// shell's, which may have written to it before this run and may write after
// it. A file opened while standard output was closed may have become
// descriptor 1 itself.
void writeThroughStandardOutput(LineWriter& w) {
  if (w.fd != STDOUT_FILENO) ::close(w.fd);
  w.fd = STDOUT_FILENO;
  w.ownsFd = false;
}

// Points the writers of outputs that are one file at one descriptor.
void shareOneFile(OutputFiles& files) {
  const FileIdentity stdoutId = identityOf(STDOUT_FILENO);
  const FileIdentity resultsId = identityOf(files.results.fd);
  const FileIdentity tradesId = identityOf(files.trades.fd);
  if (sameRegularFile(resultsId, stdoutId)) writeThroughStandardOutput(files.results);
  if (sameRegularFile(tradesId, stdoutId)) {
    writeThroughStandardOutput(files.trades);
  } else if (sameRegularFile(tradesId, resultsId)) {
    ::close(files.trades.fd);
    files.trades.fd = files.results.fd;
    files.trades.ownsFd = false;
  }
}

// Empties the output files that this run owns: a file named twice once, and
// never the file that standard output was given before the run (it belongs
// to the shell, which opened, truncated or appended to it as it was told).
std::string emptyOwnOutputs(const OutputFile& results, const std::string& out,
                            const OutputFile* trades, const std::string& tradesOut,
                            const FileIdentity& shellStdout) {
  const FileIdentity resultsId = identityOf(results.fd);
  if (!sameRegularFile(resultsId, shellStdout)) {
    if (std::string err = truncateOutput(results, out); !err.empty()) return err;
  }
  if (trades == nullptr) return "";
  const FileIdentity tradesId = identityOf(trades->fd);
  if (sameRegularFile(tradesId, shellStdout) || sameRegularFile(tradesId, resultsId)) return "";
  return truncateOutput(*trades, tradesOut);
}

}  // namespace

std::string closeOutput(LineWriter& w) {
  if (w.fd < 0) return "";
  const bool owned = w.ownsFd;
  const int fd = w.fd;
  w.fd = -1;
  if (!owned) return "";
  return ::close(fd) == 0 ? "" : "close " + w.path + ": " + errnoReason(errno);
}

bool writesThroughStandardOutput(const LineWriter& w) {
  return !w.ownsFd && w.fd == STDOUT_FILENO;
}

bool tradesShareResults(const OutputFiles& files) {
  return files.wantTrades && !files.trades.ownsFd && files.results.fd >= 0 &&
         files.trades.fd == files.results.fd;
}

std::string printSummary(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
      std::fflush(stdout) != 0) {
    return std::string("write ") + kStdoutName + ": " + errnoReason(errno);
  }
  return "";
}

// A close can still report a write that failed late (a full disk on a
// network file system).
std::string closeStandardOutput() {
  if (std::fclose(stdout) != 0) {
    return std::string("write ") + kStdoutName + ": " + errnoReason(errno);
  }
  return "";
}

std::string skippedNotice(const LineWriter& w) {
  if (w.skipped == 0) return "";
  return "encode " + w.path + ": skipped " + std::to_string(w.skipped) +
         " unencodable record(s) (NaN or infinite value)";
}

void holdClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = ::open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

OpenedOutputs openOutputs(const std::string& out, const std::string& tradesOut) {
  OpenedOutputs opened;
  // Standard output's file as the shell handed it over, taken before either
  // open could land on descriptor 1.
  const FileIdentity shellStdout = identityOf(STDOUT_FILENO);
  // Open both files before truncating either, so a trades file that cannot
  // be opened leaves an earlier results file intact.
  OutputFile resultsFile = openOutput(out);
  if (resultsFile.fd < 0) {
    opened.err = resultsFile.err;
    return opened;
  }
  OutputFile tradeFile;
  const bool wantTrades = !tradesOut.empty();
  if (wantTrades) {
    tradeFile = openOutput(tradesOut);
    if (tradeFile.fd < 0) {
      abandonOutput(resultsFile, out);
      opened.err = tradeFile.err;
      return opened;
    }
  }
  const std::string truncErr = emptyOwnOutputs(resultsFile, out, wantTrades ? &tradeFile : nullptr,
                                                tradesOut, shellStdout);
  if (!truncErr.empty()) {
    ::close(resultsFile.fd);
    if (wantTrades) ::close(tradeFile.fd);
    opened.err = truncErr;
    return opened;
  }
  opened.files.results.fd = resultsFile.fd;
  opened.files.results.path = out;
  opened.files.trades.fd = tradeFile.fd;
  opened.files.trades.path = tradesOut;
  opened.files.wantTrades = wantTrades;
  shareOneFile(opened.files);
  return opened;
}

}  // namespace corvane
