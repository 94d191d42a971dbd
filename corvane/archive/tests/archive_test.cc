// Tests of the run archive and its gzip and SHA-256 helpers. What the code
// writes is checked with the standard tools (zcat, gzip, sha256sum, jq), not
// with the code's own reader; the reader is checked on archives damaged the
// ways a disk, a user or an interrupted run damage them.

#include "archive.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>

#include "archive_internal.h"
#include "gzip.h"
#include "sha256.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// status stays -1 when popen fails or when the command did not end by a normal exit, so a test
// comparing it with 0 fails in either case.
struct Shell {
  int status = -1;
  std::string out;
};

// Runs cmd with sh and returns its exit status and standard output.
Shell shell(const std::string& cmd) {
  Shell r;
  // All output is read before pclose, because pclose waits for the command and a command blocked
  // on a full pipe would never end.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  // WEXITSTATUS means something only after a normal exit; a command killed by a signal reports -1.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Single quotes stop sh from splitting or expanding the path; the paths built here hold no single
// quote.
std::string quoted(const std::string& path) { return "'" + path + "'"; }

// Binary mode and truncation make the file hold exactly these bytes, NUL and newline included,
// whatever it held before; an empty view leaves an empty file.
void writeBytes(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A fixed seed gives the same bytes on every run, and only the low 8 bits of each draw are kept.
// Such bytes barely compress, and the file size limit test needs that to go past 4096 bytes after
// gzip.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// A candle answer of the exchange's shape.
std::string candleBody(int rows, int64_t start) {
  // Rows go back 60000 ms each from start, so candleBody(300, 1700000000000) ends at
  // 1699982060000, and the close cycles from 100.0 to 100.9 by row. Different start values give
  // different bodies, which the archive tests use to tell series apart.
  std::string s = "{\"code\":\"0\",\"msg\":\"\",\"data\":[";
  for (int i = 0; i < rows; i++) {
    if (i > 0) s += ",";
    s += "[\"" + std::to_string(start - i * 60000) + "\",\"100.5\",\"101\",\"99.25\",\"100." +
         std::to_string(i % 10) + "\",\"1234.5\",\"0\",\"0\",\"1\"]";
  }
  return s + "]}";
}

// Each TempDir is a fresh directory made by mkdtemp, and it is removed with everything in it when
// the object goes out of scope.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/corvane-archive-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // Granting all permissions first lets remove_all enter and empty a directory that was left
    // without them. Both calls take an error_code, so the destructor never throws.
    fs::permissions(path_, fs::perms::all, ec);
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Joins with a single slash; rel may hold further slashes, as in tmp / "nested/dirs/archive".
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// --- gzip ---

TEST(Gzip, WritesWhatZcatReadsAndTheSameBytesEveryTime) {
  TempDir tmp;
  // The inputs are an empty body, one byte, a compressible exchange answer, and 300 KiB of random
  // bytes that deflate can hardly shrink.
  const std::vector<std::string> inputs = {"", "a", candleBody(300, 1700000000000),
                                           randomBytes(300 * 1024, 1)};
  for (size_t i = 0; i < inputs.size(); i++) {
    GzipResult gz = gzipBytes(inputs[i]);
    ASSERT_EQ(gz.err, "");
    const std::string file = tmp / ("in" + std::to_string(i) + ".gz");
    writeBytes(file, gz.bytes);
    // zcat is an independent reader: it checks the trailer's CRC-32 and length and exits nonzero
    // on a mismatch.
    Shell z = shell("zcat " + quoted(file));
    EXPECT_EQ(z.status, 0) << i;
    EXPECT_EQ(z.out, inputs[i]) << i;
    // No time stamp in the header: equal input, equal bytes.
    EXPECT_EQ(gz.bytes.substr(4, 4), std::string(4, '\0')) << i;
    // A second compression of the same input must give identical bytes, not only the same content.
    EXPECT_EQ(gzipBytes(inputs[i]).bytes, gz.bytes) << i;
  }
}

TEST(Gzip, ReadsWhatGzipWrote) {
  TempDir tmp;
  const std::string body = candleBody(300, 1700000000000);
  writeBytes(tmp / "body.json", body);
  // With and without the original name in the header.
  for (const char* flags : {"-c -n", "-c -9"}) {
    // gzip -c writes the compressed file to standard output, which shell captures. The default
    // keeps the file name in the header and -n leaves it out, so gunzipBytes must skip a name
    // field it never writes itself.
    Shell g = shell(std::string("gzip ") + flags + " " + quoted(tmp / "body.json"));
    ASSERT_EQ(g.status, 0);
    // kMaxArchivedBodyBytes is used here only as a cap, and it is large enough for this body.
    GzipResult back = gunzipBytes(g.out, kMaxArchivedBodyBytes);
    EXPECT_EQ(back.err, "") << flags;
    EXPECT_EQ(back.bytes, body) << flags;
  }
}

TEST(Gzip, RefusesDamagedData) {
  const std::string good = gzipBytes(candleBody(300, 1700000000000)).bytes;
  ASSERT_GT(good.size(), 100u);
  // Flips the lowest bit of one byte in a copy, so each case damages good in exactly one place.
  auto flipped = [&](size_t at) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  struct Case {
    const char* name;
    std::string gz;
    std::string err;  // expected error; "*" for any
  };
  // good ends with an 8-byte trailer, the CRC-32 at size - 8 and the input length at size - 4, so
  // flipping those bytes hits each check. A flip in the deflate data may show up as any of several
  // zlib errors, hence "*". good + good is a second whole member, which the single-member reader
  // counts as trailing data.
  const std::vector<Case> cases = {
      {"empty", "", "truncated gzip data"},
      {"header only", good.substr(0, 10), "truncated gzip data"},
      {"cut in the data", good.substr(0, good.size() / 2), "truncated gzip data"},
      {"trailer missing", good.substr(0, good.size() - 8), "truncated gzip data"},
      {"last byte missing", good.substr(0, good.size() - 1), "truncated gzip data"},
      {"CRC altered", flipped(good.size() - 8), "corrupt gzip data (incorrect data check)"},
      {"length altered", flipped(good.size() - 4), "corrupt gzip data (incorrect length check)"},
      {"data altered", flipped(good.size() / 2), "*"},
      {"not gzip", "{\"code\":\"0\"}", "corrupt gzip data (incorrect header check)"},
      {"trailing bytes", good + "x", "trailing data after gzip stream"},
      {"a second member", good + good, "trailing data after gzip stream"},
  };
  for (const Case& c : cases) {
    GzipResult r = gunzipBytes(c.gz, kMaxArchivedBodyBytes);
    if (std::string(c.err) == "*") {
      EXPECT_NE(r.err, "") << c.name;
    } else {
      EXPECT_EQ(r.err, c.err) << c.name;
    }
    // Every failure leaves bytes empty, since gunzipBytes clears them whenever err is set.
    EXPECT_EQ(r.bytes, "") << c.name;
  }
}

TEST(Gzip, BoundsTheInflatedSize) {
  // 1 MiB of one letter deflates to well under 4 KiB, so a small input can expand far beyond a
  // cap.
  const std::string mib(size_t{1} << 20, 'x');
  const std::string gz = gzipBytes(mib).bytes;
  EXPECT_LT(gz.size(), 4096u);
  // A cap equal to the exact size passes. One byte less fails and names the cap, 2^20 - 1 =
  // 1048575.
  EXPECT_EQ(gunzipBytes(gz, mib.size()).bytes, mib);
  GzipResult over = gunzipBytes(gz, mib.size() - 1);
  EXPECT_EQ(over.err, "gzip data inflates beyond 1048575 bytes");
  EXPECT_TRUE(over.overLimit);
  EXPECT_EQ(over.bytes, "");
  // Half of the compressed stream inflates to less than the cap, so it is reported as truncation
  // and overLimit stays false.
  EXPECT_FALSE(gunzipBytes(gz.substr(0, gz.size() / 2), mib.size()).overLimit);
}

// --- SHA-256 ---

TEST(Sha256, AgreesWithSha256sum) {
  TempDir tmp;
  // The empty input and "abc" cover the edge case and a short message. The 1 MiB file is larger
  // than the 256 KiB read chunk, so sha256OfFile hashes it over several reads.
  const std::vector<std::string> inputs = {"", "abc", randomBytes(1 << 20, 2)};
  for (size_t i = 0; i < inputs.size(); i++) {
    const std::string file = tmp / ("f" + std::to_string(i));
    writeBytes(file, inputs[i]);
    Shell s = shell("sha256sum " + quoted(file));
    ASSERT_EQ(s.status, 0);
    // sha256sum prints 64 hex digits, two spaces and the file name, so the first 64 characters are
    // the digest.
    const std::string want = s.out.substr(0, 64);
    EXPECT_EQ(sha256Of(inputs[i]).hex, want) << i;
    Digest d = sha256OfFile(file);
    EXPECT_EQ(d.err, "");
    EXPECT_EQ(d.hex, want) << i;
    // bytes counts what was hashed, which for a whole file is its size.
    EXPECT_EQ(d.bytes, static_cast<int64_t>(inputs[i].size()));
  }
}

TEST(Sha256, HashesOnlyRegularFiles) {
  TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
  // A pipe without a writer would block a reader; it must be refused at once.
  EXPECT_EQ(sha256OfFile(tmp / "pipe").err, "read " + (tmp / "pipe") + ": not a regular file");
  // A missing file fails at open, and the message names that operation and the path before the
  // reason.
  EXPECT_EQ(sha256OfFile(tmp / "missing").err,
            "open " + (tmp / "missing") + ": no such file or directory");
}

// --- series names ---

TEST(SeriesNames, AreReadableForExchangeIdsAndSafeForAnyOther) {
  struct Case {
    std::string id;
    int64_t occurrence;
    std::string stem;
  };
  // An occurrence above 1 appends ~N, so a literal ~ in an id is escaped as %7E: x~2 at occurrence
  // 1 becomes x%7E2.1h and can never meet x at occurrence 2, which is x~2.1h. % becomes %25 for
  // the same reason, and slashes and NUL become %2F and %00. Bytes outside ASCII are escaped one
  // by one in upper-case hex. A leading dot is escaped so that no stem is . or .., and an empty id
  // becomes a lone %.
  const std::vector<Case> cases = {
      {"BTC-USDT-SWAP", 1, "BTC-USDT-SWAP.1h"},
      {"BTC-USDT-SWAP", 2, "BTC-USDT-SWAP~2.1h"},
      {"x~2", 1, "x%7E2.1h"},
      {"A/B", 1, "A%2FB.1h"},
      {"../../etc/passwd", 1, "%2E.%2F..%2Fetc%2Fpasswd.1h"},
      {".", 1, "%2E.1h"},
      {"..", 1, "%2E..1h"},
      {"", 1, "%.1h"},
      {"%41", 1, "%2541.1h"},
      {"a b\n", 1, "a%20b%0A.1h"},
      {"caf\xc3\xa9", 1, "caf%C3%A9.1h"},
      {std::string("a\0b", 3), 1, "a%00b.1h"},
  };
  for (const Case& c : cases) {
    // The stem is the escaped id, then the occurrence suffix, a dot and the interval.
    EXPECT_EQ(seriesFileStem({c.id, "1h", c.occurrence}), c.stem) << c.id;
  }
}

TEST(SeriesNames, LongIdsAreCutAndStayDistinct) {
  // Each slash escapes to three characters, so 300 of them give 900 bytes, far past the 255 that a
  // file name may commonly hold. The two ids differ only in their last byte.
  const std::string longA = std::string(300, '/') + "A";
  const std::string longB = std::string(300, '/') + "B";
  const std::string a = seriesFileStem({longA, "15m", 1});
  const std::string b = seriesFileStem({longB, "15m", 1});
  EXPECT_NE(a, b);
  for (const std::string& s : {a, b}) {
    // A cut stem is 96 characters of escaped prefix, then +, 32 hex digits and .15m, which makes
    // 133; adding .json.gz gives 141, within 255.
    EXPECT_LE(s.size() + std::string(".json.gz").size(), 255u) << s;
    EXPECT_EQ(s.find('/'), std::string::npos);
    EXPECT_EQ(s.substr(s.size() - 4), ".15m");
  }
  // The cut keeps the id's start readable; the tail is 32 hex digits of its SHA-256.
  std::string start;
  for (int i = 0; i < 32; i++) start += "%2F";
  // 32 escapes of %2F fill exactly 96 characters. Both stems share this prefix, so the hash alone
  // keeps them apart.
  EXPECT_EQ(a.substr(0, 96), start);
  EXPECT_EQ(a.substr(96, 1), "+");
  EXPECT_EQ(a.substr(97, 32), sha256Of(longA).hex.substr(0, 32));
}

TEST(SeriesNames, OccurrenceCountsEarlierPositionsOfTheSameId) {
  const std::vector<std::string> symbols = {"A-USDT-SWAP", "B-USDT-SWAP", "A-USDT-SWAP"};
  // The occurrence is 1 plus the number of earlier positions that hold the same id. Position 2
  // repeats position 0, so its occurrence is 2. The interval comes from the argument, not from the
  // list.
  EXPECT_EQ(seriesKeyAt(symbols, 0, "1m").occurrence, 1);
  EXPECT_EQ(seriesKeyAt(symbols, 1, "1m").occurrence, 1);
  SeriesKey k = seriesKeyAt(symbols, 2, "5m");
  EXPECT_EQ(k.occurrence, 2);
  EXPECT_EQ(k.instId, "A-USDT-SWAP");
  EXPECT_EQ(k.interval, "5m");
}

// --- writing and reading whole archives ---

ArchiveRun sampleRun() {
  ArchiveRun run;
  run.runAt = "2024-05-01T12:00:00+08:00";
  // The host holds <, &, a quote and a backslash. The expected run.json text below shows that the
  // quote and the backslash get escaped while < and & are written as they are.
  run.host = "box<&>\"\\";
  run.apiBase = "https://127.0.0.1:8443";
  run.shard = 1;
  run.shards = 3;
  run.maxSymbols = 2;
  run.out = "results.jsonl";
  run.tradesOut = "trades.jsonl";
  return run;
}

const std::string kInstrumentsBody =
    "{\"code\":\"0\",\"msg\":\"\",\"data\":[{\"instId\":\"A-USDT-SWAP\",\"state\":\"live\","
    "\"settleCcy\":\"USDT\"}]}";
// An error text recorded for a series in place of a body.
const std::string kSeriesError = "okx code=50011 msg=Too Many Requests";

// Records a small run into dir: two symbols, one of them listed twice, a
// failed series, and results and trades files in outDir. reverse archives
// the series in the opposite order.
ArchiveWriter recordSample(const std::string& dir, const std::string& outDir, bool reverse = false,
                           const ArchiveRun& run = sampleRun()) {
  // Sweeps the symbols by position and interval, so the repeated A-USDT-SWAP at position 2 records
  // occurrence 2 and files named A-USDT-SWAP~2.
  OpenedArchive opened = openArchive(dir, run);
  EXPECT_EQ(opened.err, "");
  ArchiveWriter w = opened.writer;
  beginArchive(w);
  archiveInstruments(w, kInstrumentsBody);
  const std::vector<std::string> symbols = {"A-USDT-SWAP", "B-USDT-SWAP", "A-USDT-SWAP"};
  // All steps are gathered before any of them runs, so reverse can record the same series in the
  // opposite order. Each lambda captures w by reference and runs before w is returned.
  std::vector<std::function<void()>> steps;
  for (size_t pos = 0; pos < symbols.size(); pos++) {
    for (std::string_view interval : {"1m", "3m"}) {
      SeriesKey key = seriesKeyAt(symbols, pos, interval);
      // Position 1 with 3m is B-USDT-SWAP 3m, the one series recorded as an error; its file ends
      // in .error.
      if (pos == 1 && interval == "3m") {
        steps.push_back([&w, key] { archiveSeriesError(w, key, kSeriesError); });
      } else {
        // Each body gets its own start: pos * 1000, plus 1 for 3m. Position 2 at 3m therefore
        // starts at 1700000000000 + 2000 + 1, which the tests below rebuild to compare.
        int64_t start = 1700000000000 + static_cast<int64_t>(pos) * 1000 + (interval == "3m");
        steps.push_back([&w, key, start] { archiveSeriesBody(w, key, candleBody(300, start)); });
      }
    }
  }
  if (reverse) std::reverse(steps.begin(), steps.end());
  for (auto& step : steps) step();
  archiveSummary(w, "{\n  \"run_at\": \"2024-05-01T12:00:00+08:00\"\n}\n");
  writeBytes(outDir + "/results.jsonl", "{\"inst_id\":\"A-USDT-SWAP\"}\n");
  writeBytes(outDir + "/trades.jsonl", "");
  // finishArchive is given the results and trades files, and the manifest then holds their
  // digests, as the jq checks below show.
  finishArchive(w, outDir + "/results.jsonl", outDir + "/trades.jsonl");
  EXPECT_EQ(w.err, "");
  return w;
}

TEST(Archive, StandardToolsCheckAndReadWhatARunWrote) {
  TempDir tmp;
  const std::string dir = tmp / "nested/dirs/archive";  // parents are created
  recordSample(dir, tmp.path());

  // Every archived file is listed in SHA256SUMS and checks out.
  Shell check = shell("cd " + quoted(dir) + " && sha256sum -c SHA256SUMS");
  EXPECT_EQ(check.status, 0) << check.out;
  // Each SHA256SUMS line starts with 64 hex digits and two spaces, so the file name begins at
  // column 67.
  Shell listed = shell("cd " + quoted(dir) + " && cut -c67- SHA256SUMS");
  // Lists every regular file except SHA256SUMS, the manifest and the lock, with ./ cut off and
  // sorted bytewise. Equality with the listed names means SHA256SUMS covers exactly these files,
  // in byte order.
  Shell present = shell("cd " + quoted(dir) +
                        " && find . -type f ! -name SHA256SUMS ! -name manifest.json ! -name .lock | cut -c3- | LC_ALL=C sort");
  EXPECT_EQ(listed.out, present.out);
  // Byte order puts . (0x2E) before ~ (0x7E), so A-USDT-SWAP.3m comes before A-USDT-SWAP~2.1m. The
  // failed B series has only an .error file.
  EXPECT_EQ(present.out,
            "instruments.json.gz\nrun.json\nseries/A-USDT-SWAP.1m.json.gz\n"
            "series/A-USDT-SWAP.3m.json.gz\nseries/A-USDT-SWAP~2.1m.json.gz\n"
            "series/A-USDT-SWAP~2.3m.json.gz\nseries/B-USDT-SWAP.1m.json.gz\n"
            "series/B-USDT-SWAP.3m.error\nsummary.json\n");

  EXPECT_EQ(shell("zcat " + quoted(dir + "/instruments.json.gz")).out, kInstrumentsBody);
  EXPECT_EQ(shell("zcat " + quoted(dir + "/series/A-USDT-SWAP~2.3m.json.gz")).out,
            candleBody(300, 1700000000000 + 2000 + 1));
  EXPECT_EQ(readBytes(dir + "/series/B-USDT-SWAP.3m.error"), kSeriesError);

  // The manifest's digests of the output files are sha256sum's.
  for (const char* which : {"results", "trades"}) {
    // jq rebuilds one sha256sum line for each output file, the digest, two spaces and the path.
    // sha256sum -c then rehashes the file at the recorded path.
    Shell jq = shell("jq -r '.\"" + std::string(which) + "\" | \"\\(.sha256)  \\(.path)\"' " +
                     quoted(dir + "/manifest.json") + " | sha256sum -c");
    EXPECT_EQ(jq.status, 0) << which << ": " << jq.out;
  }
  // The lines rebuilt from the manifest's files map must reproduce SHA256SUMS byte for byte, with
  // the same files, the same digests and the same order.
  Shell files = shell("jq -r '.files | to_entries[] | \"\\(.value)  \\(.key)\"' " +
                      quoted(dir + "/manifest.json"));
  EXPECT_EQ(files.out, readBytes(dir + "/SHA256SUMS"));

  Shell run = shell("jq -c . " + quoted(dir + "/run.json"));
  // jq -c prints the members in the order they were written, so this fixes the field order, the
  // format and program_version members, and the escaping of the host.
  EXPECT_EQ(run.out,
            "{\"format\":1,\"program_version\":\"1.0\",\"run_at\":\"2024-05-01T12:00:00+08:00\","
            "\"host\":\"box<&>\\\"\\\\\",\"api_base\":\"https://127.0.0.1:8443\",\"options\":"
            "{\"shard\":1,\"shards\":3,\"max_symbols\":2,\"out\":\"results.jsonl\","
            "\"trades_out\":\"trades.jsonl\"}}\n");
}

TEST(Archive, ReplayReadsBackEverySeries) {
  TempDir tmp;
  recordSample(tmp / "a", tmp.path());
  // openReplay reads run.json, the manifest and the instrument answer at once. Series are read one
  // at a time through readSeries.
  OpenedReplay opened = openReplay(tmp / "a");
  ASSERT_EQ(opened.err, "");
  const ArchiveReader& r = opened.reader;
  const ArchiveRun want = sampleRun();
  EXPECT_EQ(r.run.format, 1);
  EXPECT_EQ(r.run.programVersion, "1.0");
  EXPECT_EQ(r.run.runAt, want.runAt);
  EXPECT_EQ(r.run.host, want.host);
  EXPECT_EQ(r.run.apiBase, want.apiBase);
  EXPECT_EQ(r.run.shard, 1);
  EXPECT_EQ(r.run.shards, 3);
  EXPECT_EQ(r.run.maxSymbols, 2);
  EXPECT_EQ(r.run.out, want.out);
  EXPECT_EQ(r.run.tradesOut, want.tradesOut);
  EXPECT_EQ(r.instrumentsBody, kInstrumentsBody);

  ArchivedSeries second = readSeries(r, {"A-USDT-SWAP", "3m", 2});
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(second.body, candleBody(300, 1700000000000 + 2000 + 1));
  // A series recorded as an error reads back with err empty, no body, and the error text.
  ArchivedSeries failed = readSeries(r, {"B-USDT-SWAP", "3m", 1});
  EXPECT_EQ(failed.err, "");
  EXPECT_EQ(failed.body, "");
  EXPECT_EQ(failed.error, kSeriesError);
  ArchivedSeries unknown = readSeries(r, {"C-USDT-SWAP", "1m", 1});
  // A key that was never archived is refused, and the message names the file it would have had.
  EXPECT_EQ(unknown.err, "archive " + (tmp / "a") + "/series/C-USDT-SWAP.1m.json.gz: not in the manifest");
}

TEST(Archive, ReplayJudgesBodiesByTheCapsOfLiveAnswers) {
  TempDir tmp;
  recordSample(tmp / "a", tmp.path());
  // seriesBytes is the exact inflated size of the A-USDT-SWAP occurrence 2 body at 3m.
  const size_t seriesBytes = candleBody(300, 1700000000000 + 2000 + 1).size();
  const SeriesKey key = {"A-USDT-SWAP", "3m", 2};
  struct Case {
    const char* name;
    ReplayBodyCaps caps;
    bool instrumentsTooLarge;
    bool seriesTooLarge;
  };
  for (const Case& c : {
           // Caps equal to the sizes pass. A cap one byte smaller flags only the body that is over
           // it and empties that body, while err stays empty.
           Case{"bodies at the caps", {kInstrumentsBody.size(), seriesBytes}, false, false},
           Case{"series one byte over", {kInstrumentsBody.size(), seriesBytes - 1}, false, true},
           Case{"instruments one byte over", {kInstrumentsBody.size() - 1, seriesBytes}, true, false},
       }) {
    OpenedReplay opened = openReplay(tmp / "a", c.caps);
    EXPECT_EQ(opened.err, "") << c.name;
    EXPECT_EQ(opened.instrumentsTooLarge, c.instrumentsTooLarge) << c.name;
    EXPECT_EQ(opened.reader.instrumentsBody, c.instrumentsTooLarge ? "" : kInstrumentsBody) << c.name;
    ArchivedSeries s = readSeries(opened.reader, key);
    EXPECT_EQ(s.err, "") << c.name;
    EXPECT_EQ(s.bodyTooLarge, c.seriesTooLarge) << c.name;
    EXPECT_EQ(s.body.size(), c.seriesTooLarge ? 0 : seriesBytes) << c.name;
  }

  // A file that is not what was recorded stays damage, whatever its size.
  const std::string file = tmp / "a/series/A-USDT-SWAP~2.3m.json.gz";
  // A valid gzip one byte larger than the cap: the digest mismatch is reported, not the size.
  writeBytes(file, gzipBytes(std::string(seriesBytes + 1, ' ')).bytes);
  OpenedReplay opened = openReplay(tmp / "a", {kInstrumentsBody.size(), seriesBytes});
  ArchivedSeries altered = readSeries(opened.reader, key);
  EXPECT_EQ(altered.err, "archive " + file + ": does not match its sha256 in the manifest");
  EXPECT_FALSE(altered.bodyTooLarge);
}

TEST(Archive, ManifestMarksAnOutputCutShort) {
  TempDir tmp;
  const std::string dir = tmp / "a";
  OpenedArchive opened = openArchive(dir, sampleRun());
  ASSERT_EQ(opened.err, "");
  ArchiveWriter& w = opened.writer;
  beginArchive(w);
  archiveSummary(w, "{}\n");
  writeBytes(tmp / "results.jsonl", "{\"inst_id\":");  // what reached it
  writeBytes(tmp / "trades.jsonl", "");
  // false marks results as cut short, and true marks trades as whole.
  finishArchive(w, tmp / "results.jsonl", tmp / "trades.jsonl", {.results = false, .trades = true});
  ASSERT_EQ(w.err, "");
  Shell outputs = shell("jq -c '.results, .trades' " + quoted(dir + "/manifest.json"));
  // The incomplete output keeps its path but gets null bytes and a null sha256. The empty trades
  // file gets size 0 and the SHA-256 of empty input.
  EXPECT_EQ(outputs.out,
            "{\"path\":\"" + (tmp / "results.jsonl") +
                "\",\"incomplete\":true,\"bytes\":null,\"sha256\":null}\n"
                "{\"path\":\"" + (tmp / "trades.jsonl") + "\",\"bytes\":0,\"sha256\":"
                "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"}\n");
}

TEST(Archive, SameRecordsGiveTheSameFilesWhateverTheOrderOfWriting) {
  TempDir tmp;
  recordSample(tmp / "in-order", tmp.path());
  recordSample(tmp / "reversed", tmp.path(), /*reverse=*/true);
  // diff -r exits 0 only when both trees hold the same files with the same bytes, manifest and
  // SHA256SUMS included.
  Shell diff = shell("diff -r " + quoted(tmp / "in-order") + " " + quoted(tmp / "reversed"));
  EXPECT_EQ(diff.status, 0) << diff.out;
}

TEST(Archive, TextsOfTheRunReadBackByteForByte) {
  // JSON cannot hold bytes that are not UTF-8; the run file must still give
  // back the exact host, which every replayed record carries.
  const std::vector<std::string> hosts = {"", "box", "caf\xc3\xa9 <&>", "tab\there\n",
                                          "bad\xff\xfe", "surrogate\xed\xa0\x80",
                                          std::string("nul\0byte", 8)};
  for (const std::string& host : hosts) {
    TempDir tmp;
    ArchiveRun run = sampleRun();
    run.host = host;
    // out also carries a byte that is not UTF-8, so more than the host has to survive the round
    // trip.
    run.out = "out\xff.jsonl";
    recordSample(tmp / "a", tmp.path(), false, run);
    // jq -e exits nonzero when it cannot parse the file or when .host is null or false, so
    // run.json stays JSON that the standard tools can read.
    EXPECT_EQ(shell("jq -e .host " + quoted(tmp / "a/run.json") + " >/dev/null").status, 0);
    OpenedReplay opened = openReplay(tmp / "a");
    ASSERT_EQ(opened.err, "");
    EXPECT_EQ(opened.reader.run.host, host);
    EXPECT_EQ(opened.reader.run.out, run.out);
  }
}

TEST(Archive, TheRunFileSaysTheCandlesPerSeriesOnlyWhenNot300) {
  for (int64_t candles : {int64_t{300}, int64_t{3000}}) {
    TempDir tmp;
    ArchiveRun run = sampleRun();
    run.candles = candles;
    recordSample(tmp / "a", tmp.path(), false, run);
    const std::string text = readBytes(tmp / "a/run.json");
    // The default of 300 is left out of run.json, yet it still reads back as 300.
    EXPECT_EQ(text.find("\"candles\"") != std::string::npos, candles != 300) << text;
    OpenedReplay opened = openReplay(tmp / "a");
    ASSERT_EQ(opened.err, "");
    EXPECT_EQ(opened.reader.run.candles, candles);
  }
  // A value outside what a run can be given makes the file unusable.
  for (const char* bad : {"79", "100001", "\"3000\"", "3000.5"}) {
    TempDir tmp;
    recordSample(tmp / "a", tmp.path(), false, sampleRun());
    std::string text = readBytes(tmp / "a/run.json");
    // run.json ends with the closing braces of options and of the whole object, so the member goes
    // in as the last member of options.
    text.replace(text.rfind("}}"), 2, std::string(",\"candles\":") + bad + "}}");
    ArchiveRun decoded;
    // decodeRunFile returns its error text, and the same message covers a missing member and a
    // member of the wrong type.
    EXPECT_EQ(archive_detail::decodeRunFile(text, &decoded),
              "not a run file (a member is missing or of the wrong type)")
        << bad;
  }
}

// --- opening a directory for writing ---

TEST(OpenArchive, RefusesADirectoryThatHoldsSomethingElse) {
  TempDir tmp;
  const std::string dir = tmp / "d";
  fs::create_directories(dir + "/series");
  writeBytes(dir + "/notes.txt", "mine");
  // A directory holding any unknown file is refused with that file's name, and nothing is written.
  OpenedArchive opened = openArchive(dir, sampleRun());
  EXPECT_EQ(opened.err, "archive " + dir + ": not empty and not an archive (found \"notes.txt\")");
  EXPECT_EQ(readBytes(dir + "/notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(dir + "/run.json"));

  // Archive files without their run file are not taken for an archive.
  fs::remove(dir + "/notes.txt");
  // An archive-looking file is not enough: without a readable run.json the directory is still
  // refused.
  writeBytes(dir + "/instruments.json.gz", "x");
  EXPECT_EQ(openArchive(dir, sampleRun()).err, "archive " + dir + ": not empty and not an archive (no readable run.json)");
  EXPECT_TRUE(fs::exists(dir + "/instruments.json.gz"));

  writeBytes(tmp / "file", "x");
  EXPECT_EQ(openArchive(tmp / "file", sampleRun()).err, "archive " + (tmp / "file") + ": not a directory");
}

// A directory that cannot be made is a write failure, which the run goes on
// after, not a refusal.
TEST(OpenArchive, ADirectoryThatCannotBeMadeIsTheWritersFailure) {
  TempDir tmp;
  writeBytes(tmp / "file", "x");
  // The parent path is a plain file, so the directory cannot be made. openArchive still returns no
  // error, and the writer carries the failure instead.
  OpenedArchive opened = openArchive(tmp / "file/a", sampleRun());
  EXPECT_EQ(opened.err, "");
  EXPECT_EQ(opened.writer.err, "archive " + (tmp / "file/a") + ": not a directory");
  // A later call leaves the first failure unchanged and touches nothing.
  archiveInstruments(opened.writer, kInstrumentsBody);
  EXPECT_EQ(opened.writer.err, "archive " + (tmp / "file/a") + ": not a directory");
  EXPECT_EQ(readBytes(tmp / "file"), "x");
}

TEST(OpenArchive, RefusesACompleteArchiveAndLeavesItAlone) {
  TempDir tmp;
  recordSample(tmp / "a", tmp.path());
  // Checks every listed file and prints the manifest's digest. Equal output afterwards shows that
  // the refused open changed neither.
  Shell before = shell("cd " + quoted(tmp / "a") + " && sha256sum -c SHA256SUMS && sha256sum manifest.json");
  OpenedArchive again = openArchive(tmp / "a", sampleRun());
  EXPECT_EQ(again.err, "archive " + (tmp / "a") +
                           ": holds the complete archive of the run at 2024-05-01T12:00:00+08:00; "
                           "remove it or choose another directory");
  EXPECT_EQ(shell("cd " + quoted(tmp / "a") + " && sha256sum -c SHA256SUMS && sha256sum manifest.json").out,
            before.out);
}

// A stopped run's partial archive is found as it was left, and continued:
// what the resuming run keeps stays, everything else goes.
TEST(OpenArchive, FindsAndContinuesThePartialArchiveOfAStoppedRun) {
  TempDir tmp;
  const std::string dir = tmp / "a";
  const std::string body = candleBody(100, 1);
  {
    // The first run writes a partial archive, and the files planted after it mimic the damage from
    // being killed.
    OpenedArchive first = openArchive(dir, sampleRun());
    ASSERT_EQ(first.err, "");
    beginArchive(first.writer);
    archiveInstruments(first.writer, kInstrumentsBody);
    archiveSeriesBody(first.writer, {"A-USDT-SWAP", "1m", 1}, body);
    archiveSeriesError(first.writer, {"A-USDT-SWAP", "3m", 1}, kSeriesError);
    archiveSeriesBody(first.writer, {"OLD-USDT-SWAP", "1m", 1}, body);
    archiveSeriesError(first.writer, {"EMPTY-USDT-SWAP", "1m", 1}, "x");
    writeBytes(dir + "/series/EMPTY-USDT-SWAP.1m.error", "");      // does not read back
    writeBytes(dir + "/series/.NEW-USDT-SWAP.1m.json.gz.tmp", "half");  // killed mid-write
    writeBytes(dir + "/summary.json", "{}\n");                    // killed while finishing
    ::close(first.writer.lockFd);  // the first run has ended
  }
  ArchiveRun run = sampleRun();
  run.runAt = "2024-05-02T00:00:00Z";
  // A sorted listing of every path, compared after opening to show that openArchive by itself
  // removes nothing.
  const std::string before = shell("cd " + quoted(dir) + " && find . | LC_ALL=C sort").out;
  OpenedArchive second = openArchive(dir, run);
  ASSERT_EQ(second.err, "");
  ASSERT_EQ(second.writer.err, "");
  ASSERT_TRUE(second.resumable);
  EXPECT_EQ(shell("cd " + quoted(dir) + " && find . | LC_ALL=C sort").out, before);
  const PartialArchive& p = second.partial;
  EXPECT_EQ(p.run.runAt, "2024-05-01T12:00:00+08:00");
  EXPECT_EQ(p.instrumentsBody, kInstrumentsBody);
  // Only files that read back are offered. The emptied .error and the .tmp leftover are absent,
  // and so is summary.json, which is not a series file.
  EXPECT_EQ(p.seriesFiles, (std::set<std::string>{"A-USDT-SWAP.1m.json.gz", "A-USDT-SWAP.3m.error",
                                                  "OLD-USDT-SWAP.1m.json.gz"}));
  std::string file;
  // partialHoldsSeries also reports which file holds the series.
  EXPECT_TRUE(partialHoldsSeries(p, {"A-USDT-SWAP", "3m", 1}, &file));
  EXPECT_EQ(file, "A-USDT-SWAP.3m.error");
  EXPECT_FALSE(partialHoldsSeries(p, {"EMPTY-USDT-SWAP", "1m", 1}, &file));

  // Another run may not write it meanwhile.
  EXPECT_EQ(openArchive(dir, run).err, "archive " + dir + ": in use by another run");

  ArchiveWriter& w = second.writer;
  // Keeps the two named files and deletes every other leftover: the OLD series, the empty error,
  // the temporary file and the stale summary.
  resumeArchive(w, true, {"A-USDT-SWAP.1m.json.gz", "A-USDT-SWAP.3m.error"});
  EXPECT_EQ(w.err, "");
  EXPECT_EQ(shell("cd " + quoted(dir) + " && find . | LC_ALL=C sort").out,
            ".\n./.lock\n./instruments.json.gz\n./run.json\n./series\n./series/A-USDT-SWAP.1m.json.gz\n"
            "./series/A-USDT-SWAP.3m.error\n");
  EXPECT_EQ(w.written.size(), 2u);  // run.json and the instrument answer
  // takeArchivedSeries reads a kept series back from the partial archive.
  ArchivedSeries taken = takeArchivedSeries(w, {"A-USDT-SWAP", "1m", 1});
  EXPECT_EQ(taken.err, "");
  EXPECT_EQ(taken.body, body);
  writeBytes(dir + "/series/A-USDT-SWAP.3m.error", "");  // damaged since
  // A kept file that was damaged after the resume fails to read and is deleted, so the series can
  // be recorded again.
  taken = takeArchivedSeries(w, {"A-USDT-SWAP", "3m", 1});
  EXPECT_NE(taken.err, "");
  EXPECT_FALSE(fs::exists(dir + "/series/A-USDT-SWAP.3m.error"));
  archiveSeriesError(w, {"A-USDT-SWAP", "3m", 1}, kSeriesError);
  archiveSummary(w, "{}\n");
  writeBytes(tmp / "results.jsonl", "");
  finishArchive(w, tmp / "results.jsonl", "");
  EXPECT_EQ(w.err, "");
  // The finished archive lists the kept body, the re-recorded error, the instrument answer,
  // run.json and the new summary, and every one of them checks.
  EXPECT_EQ(shell("cd " + quoted(dir) + " && sha256sum -c --quiet SHA256SUMS && jq -r '.files | keys[]' manifest.json").out,
            "instruments.json.gz\nrun.json\nseries/A-USDT-SWAP.1m.json.gz\nseries/A-USDT-SWAP.3m.error\nsummary.json\n");
  // run.json keeps the run time of the first run, not that of the resuming run.
  EXPECT_EQ(shell("jq -r .run_at " + quoted(dir + "/run.json")).out, "2024-05-01T12:00:00+08:00\n");
}

// A run that ends before its sweep begins (opened, never begun) leaves
// nothing that counts as a stopped run, and neither does one stopped while
// writing its run.json: the next run starts anew, and its run.json and
// series/ come only once its sweep begins.
TEST(OpenArchive, StartsAnewWhereARunStoppedBeforeItsRunFile) {
  TempDir tmp;
  const std::string dir = tmp / "a";
  auto listing = [&dir] { return shell("cd " + quoted(dir) + " && find . | LC_ALL=C sort").out; };
  {
    OpenedArchive failedStart = openArchive(dir, sampleRun());
    ASSERT_EQ(failedStart.err, "");
    ::close(failedStart.writer.lockFd);
  }
  // Opening alone creates only the lock file, with no run.json and no series directory yet.
  EXPECT_EQ(listing(), ".\n./.lock\n");
  fs::create_directories(dir + "/series");
  // A run killed while writing run.json leaves only its temporary file and an empty series
  // directory.
  writeBytes(dir + "/.run.json.tmp", "{\"format\":");
  ArchiveRun run = sampleRun();
  run.runAt = "2024-05-02T00:00:00Z";
  OpenedArchive opened = openArchive(dir, run);
  ASSERT_EQ(opened.err, "");
  EXPECT_FALSE(opened.resumable);
  // The temporary file is removed and nothing is offered for resuming; the empty series directory
  // stays.
  EXPECT_EQ(listing(), ".\n./.lock\n./series\n");
  beginArchive(opened.writer);
  EXPECT_EQ(opened.writer.err, "");
  EXPECT_EQ(listing(), ".\n./.lock\n./run.json\n./series\n");
  EXPECT_EQ(shell("jq -r .run_at " + quoted(dir + "/run.json")).out, "2024-05-02T00:00:00Z\n");
  // written holds only run.json at this point.
  EXPECT_EQ(opened.writer.written.size(), 1u);
}

// The lock is taken on a regular file; any other trouble with it is a
// refusal that names it, never a run without the lock.
TEST(OpenArchive, ALockFileThatCannotBeLockedIsARefusal) {
  struct Case {
    const char* name;
    std::function<void(const std::string& lock)> plant;
    std::string reason;
  };
  // A directory, a dangling symbolic link and a FIFO each stand where the lock file goes. Opening
  // must refuse with the reason, and it must neither replace the entry nor create the link's
  // target.
  const std::vector<Case> cases = {
      {"directory", [](const std::string& lock) { fs::create_directory(lock); }, "is a directory"},
      {"symbolic link", [](const std::string& lock) { fs::create_symlink("elsewhere", lock); },
       "too many levels of symbolic links"},
      {"fifo", [](const std::string& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0666), 0); },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string dir = tmp / "a";
    fs::create_directories(dir);
    c.plant(dir + "/.lock");
    OpenedArchive opened = openArchive(dir, sampleRun());
    EXPECT_EQ(opened.err, "archive " + dir + ": cannot take the lock " + dir + "/.lock: " + c.reason)
        << c.name;
    // No descriptor is kept after a refusal.
    EXPECT_EQ(opened.writer.lockFd, -1) << c.name;
    EXPECT_EQ(shell("cd " + quoted(dir) + " && find . -maxdepth 1 | LC_ALL=C sort").out, ".\n./.lock\n")
        << c.name;
  }
}

// A partial archive with a stranger in it is not touched.
TEST(OpenArchive, RefusesAPartialArchiveWithAStranger) {
  TempDir tmp;
  const std::string dir = tmp / "a";
  {
    OpenedArchive first = openArchive(dir, sampleRun());
    ASSERT_EQ(first.err, "");
    beginArchive(first.writer);
    ::close(first.writer.lockFd);
  }
  // A file the archive never writes, placed inside series/, makes the partial archive foreign.
  writeBytes(dir + "/series/keep.txt", "mine");
  EXPECT_EQ(openArchive(dir, sampleRun()).err,
            "archive " + dir + ": not empty and not an archive (found \"series/keep.txt\")");
  EXPECT_TRUE(fs::exists(dir + "/run.json"));
}

TEST(OpenArchive, RefusesAPartialArchiveOfAnotherFormat) {
  TempDir tmp;
  fs::create_directories(tmp / "a");
  // A run.json of a format other than 1 is not taken for a resumable archive, and it is left byte
  // for byte.
  writeBytes(tmp / "a/run.json", "{\"format\":2}\n");
  EXPECT_EQ(openArchive(tmp / "a", sampleRun()).err,
            "archive " + (tmp / "a") + ": not empty and not an archive (run.json: archive format 2 "
            "is not known (this program reads format 1))");
  EXPECT_EQ(readBytes(tmp / "a/run.json"), "{\"format\":2}\n");
}

// --- write failures ---

TEST(ArchiveWriter, TheFirstFailureSticksAndNoManifestIsWritten) {
  TempDir tmp;
  const std::string dir = tmp / "a";
  OpenedArchive opened = openArchive(dir, sampleRun());
  ASSERT_EQ(opened.err, "");
  ArchiveWriter& w = opened.writer;
  beginArchive(w);
  archiveSeriesBody(w, {"A-USDT-SWAP", "1m", 1}, candleBody(300, 1));
  // The series directory goes away under the run.
  fs::remove_all(dir + "/series");
  // A plain file now stands where the series directory was, so creating files under it fails with
  // not a directory.
  writeBytes(dir + "/series", "");
  archiveSeriesBody(w, {"A-USDT-SWAP", "3m", 1}, candleBody(300, 2));
  const std::string first = "archive " + dir + "/series/A-USDT-SWAP.3m.json.gz: not a directory";
  EXPECT_EQ(w.err, first);
  fs::remove(dir + "/series");
  // Restoring the directory does not clear the first error, and the later records, the summary and
  // the finish are all skipped.
  fs::create_directory(dir + "/series");
  archiveSeriesError(w, {"A-USDT-SWAP", "5m", 1}, kSeriesError);
  archiveSummary(w, "{}\n");
  writeBytes(tmp / "results.jsonl", "");
  finishArchive(w, tmp / "results.jsonl", "");
  EXPECT_EQ(w.err, first);
  Shell left = shell("cd " + quoted(dir) + " && find . | LC_ALL=C sort");
  // No manifest, SHA256SUMS, summary or series file is present. The series file written earlier
  // went away with the removed directory.
  EXPECT_EQ(left.out, ".\n./.lock\n./run.json\n./series\n");
}

TEST(ArchiveWriter, AFullDeviceLeavesNoHalfFile) {
  // A file size limit fails the write the way a full device does, and needs
  // no privileges; it runs in a child so that the limit stays there.
  TempDir tmp;
  const std::string dir = tmp / "a";
  OpenedArchive opened = openArchive(dir, sampleRun());
  ASSERT_EQ(opened.err, "");
  beginArchive(opened.writer);
  ASSERT_EQ(opened.writer.err, "");
  // The child builds its own writer with only dir set, so the parent's lock and writer stay
  // untouched.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 64 KiB of random bytes still gzip to more than 4096 bytes, so the first series body goes
    // past the limit.
    struct rlimit lim = {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    ArchiveWriter w;
    w.dir = dir;
    archiveSeriesBody(w, {"A-USDT-SWAP", "1m", 1}, randomBytes(64 * 1024, 3));
    archiveSeriesError(w, {"A-USDT-SWAP", "3m", 1}, kSeriesError);
    // The limit is lifted so that the error text can be written out for the parent.
    lim = {RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    writeBytes(tmp / "child-err", w.err);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(readBytes(tmp / "child-err"),
            "archive " + dir + "/series/A-USDT-SWAP.1m.json.gz: file too large");
  Shell left = shell("cd " + quoted(dir) + " && find . | LC_ALL=C sort");
  // No temporary or partial file remains in series/, and the error record that followed the first
  // failure wrote nothing.
  EXPECT_EQ(left.out, ".\n./.lock\n./run.json\n./series\n");
}

// --- damaged archives ---

struct Damage {
  // One way of harming an archive: apply changes the archive at dir, and file and reason make up
  // the expected message.
  const char* name;
  std::function<void(const std::string& dir)> apply;
  std::string file;  // the file the error must name, relative to the archive
  std::string reason;
};

// Named apart from writeBytes so that each damage reads as replacing an archived file.
void replaceFile(const std::string& path, std::string_view bytes) { writeBytes(path, bytes); }

TEST(Replay, RefusesABadRunFileManifestOrInstrumentAnswer) {
  const std::vector<Damage> cases = {
      {"run file missing", [](const std::string& d) { fs::remove(d + "/run.json"); },
       "run.json", "no such file or directory"},
      {"run file cut", [](const std::string& d) { replaceFile(d + "/run.json", "{\"format\":1,\"run_"); },
       "run.json", "not a run file (not a JSON object)"},
      {"run file of a later format",
       [](const std::string& d) {
         std::string s = readBytes(d + "/run.json");
         // run.json starts with the format member, so everything from the first comma on is kept.
         // The unknown format is reported before any digest mismatch.
         replaceFile(d + "/run.json", "{\"format\":2" + s.substr(s.find(',')));
       },
       "run.json", "archive format 2 is not known (this program reads format 1)"},
      {"run file edited",
       [](const std::string& d) {
         std::string s = readBytes(d + "/run.json");
         // results and another both have 7 letters, so the JSON stays valid and only the digest
         // catches the edit.
         replaceFile(d + "/run.json", s.replace(s.find("results.jsonl"), 7, "another"));
       },
       "run.json", "does not match its sha256 in the manifest"},
      {"a member of the wrong type",
       [](const std::string& d) {
         std::string s = readBytes(d + "/run.json");
         // "shard":1 is 9 characters. Quoting the number keeps the JSON valid, and the type error
         // is reported rather than the digest mismatch.
         replaceFile(d + "/run.json", s.replace(s.find("\"shard\":1"), 9, "\"shard\":\"1\""));
       },
       "run.json", "not a run file (a member is missing or of the wrong type)"},
      {"manifest missing (interrupted run)", [](const std::string& d) { fs::remove(d + "/manifest.json"); },
       "manifest.json", "no such file or directory"},
      {"manifest cut",
       [](const std::string& d) {
         std::string s = readBytes(d + "/manifest.json");
         // Half a manifest is no longer a JSON object.
         replaceFile(d + "/manifest.json", s.substr(0, s.size() / 2));
       },
       "manifest.json", "not a manifest (not a JSON object)"},
      {"instrument answer cut",
       [](const std::string& d) {
         std::string s = readBytes(d + "/instruments.json.gz");
         // Dropping the last 3 bytes cuts into the length field of the trailer.
         replaceFile(d + "/instruments.json.gz", s.substr(0, s.size() - 3));
       },
       "instruments.json.gz", "truncated gzip data"},
      {"instrument answer missing", [](const std::string& d) { fs::remove(d + "/instruments.json.gz"); },
       "instruments.json.gz", "no such file or directory"},
      {"instrument answer recompressed with other content",
       [](const std::string& d) {
         // A well-formed gzip of other content passes decompression, so only the digest refuses
         // it.
         replaceFile(d + "/instruments.json.gz", gzipBytes("{\"code\":\"0\",\"data\":[]}").bytes);
       },
       "instruments.json.gz", "does not match its sha256 in the manifest"},
  };
  for (const Damage& c : cases) {
    TempDir tmp;
    const std::string dir = tmp / "a";
    recordSample(dir, tmp.path());
    c.apply(dir);
    OpenedReplay opened = openReplay(dir);
    EXPECT_EQ(opened.err, "archive " + dir + "/" + c.file + ": " + c.reason) << c.name;
  }
  TempDir tmp;
  // For a directory that does not exist, the message names run.json, the first file looked for.
  EXPECT_EQ(openReplay(tmp / "none").err, "archive " + (tmp / "none") + "/run.json: no such file or directory");
}

TEST(Replay, ABadSeriesFileFailsThatSeriesOnly) {
  const std::string body = "series/A-USDT-SWAP.3m.json.gz";
  const std::string error = "series/B-USDT-SWAP.3m.error";
  // Each damage hits one series file. Opening still succeeds because series files are checked only
  // when read, and only the damaged series fails.
  const std::vector<Damage> cases = {
      {"body deleted", [&](const std::string& d) { fs::remove(d + "/" + body); }, body,
       "no such file or directory"},
      {"body cut",
       [&](const std::string& d) {
         std::string s = readBytes(d + "/" + body);
         replaceFile(d + "/" + body, s.substr(0, s.size() / 3));
       },
       body, "truncated gzip data"},
      {"body bit flipped in its CRC",
       [&](const std::string& d) {
         std::string s = readBytes(d + "/" + body);
         // The CRC-32 occupies the 8th to the 5th byte from the end, so size - 6 lies inside it.
         s[s.size() - 6] ^= 0x10;
         replaceFile(d + "/" + body, s);
       },
       body, "corrupt gzip data (incorrect data check)"},
      {"body replaced by an empty file", [&](const std::string& d) { replaceFile(d + "/" + body, ""); },
       body, "truncated gzip data"},
      {"error text edited", [&](const std::string& d) { replaceFile(d + "/" + error, "okx code=0 msg="); },
       error, "does not match its sha256 in the manifest"},
      {"error text deleted", [&](const std::string& d) { fs::remove(d + "/" + error); }, error,
       "no such file or directory"},
      {"a directory in place of the body",
       [&](const std::string& d) {
         fs::remove(d + "/" + body);
         fs::create_directory(d + "/" + body);
       },
       body, "not a regular file"},
  };
  for (const Damage& c : cases) {
    TempDir tmp;
    const std::string dir = tmp / "a";
    recordSample(dir, tmp.path());
    c.apply(dir);
    OpenedReplay opened = openReplay(dir);
    ASSERT_EQ(opened.err, "") << c.name;
    // Damage to the body is read through A-USDT-SWAP 3m, and damage to the error text through
    // B-USDT-SWAP 3m.
    const SeriesKey key = c.file == body ? SeriesKey{"A-USDT-SWAP", "3m", 1} : SeriesKey{"B-USDT-SWAP", "3m", 1};
    ArchivedSeries s = readSeries(opened.reader, key);
    EXPECT_EQ(s.err, "archive " + dir + "/" + c.file + ": " + c.reason) << c.name;
    // A failed read returns neither a body nor an error text.
    EXPECT_EQ(s.body, "") << c.name;
    EXPECT_EQ(s.error, "") << c.name;
    // The neighbours are unharmed.
    EXPECT_EQ(readSeries(opened.reader, {"A-USDT-SWAP", "1m", 1}).err, "") << c.name;
  }
}

}  // namespace
}  // namespace corvane
