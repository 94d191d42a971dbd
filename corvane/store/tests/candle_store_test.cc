// Tests of the candle store against real SQLite files in temporary
// directories: the round trip of a series' texts, its stretch and listing
// flag, two writers at once (threads of one process and two processes), a
// writer killed mid-write, damaged files (cut short, an altered header, an
// altered row), a store that another run holds while damaged, a full disk,
// and the refusal of network file systems.

#include "candle_store.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/corvane_store_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

constexpr int64_t kHour = 3600000;
constexpr int64_t kStart = 1700000000000 - 1700000000000 % kHour;

// The exchange's text of candle k of a made-up series (texts that a
// reformatting would change: trailing zeros, exponents, a sign).
std::vector<std::string> candleTexts(int64_t k) {
  return {std::to_string(kStart + k * kHour), "0.0012" + std::to_string(k % 10) + "0",
          "1.5e-3", "+0.00100", std::to_string(k) + ".25", "300"};
}

RowsToStore rowsOf(int64_t from, int64_t to) {  // candles from..to - 1
  RowsToStore r;
  for (int64_t k = from; k < to; ++k) {
    for (const auto& f : candleTexts(k)) addField(&r.rows, f);
    endRow(&r.rows);
    r.openTimes.push_back(kStart + k * kHour);
  }
  return r;
}

struct Said {
  std::vector<std::string> lines;
  std::function<void(const std::string&)> fn() {
    return [this](const std::string& s) { lines.push_back(s); };
  }
  bool any(const std::string& part) const {
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

std::unique_ptr<CandleStore> openOrDie(const fs::path& dir, Said* said) {
  StoreOpened o = openCandleStore(dir.string(), said->fn());
  EXPECT_EQ(o.err, "");
  return std::move(o.store);
}

std::vector<int64_t> storedKs(CandleStore* s, std::string_view inst, std::string_view bar) {
  StoredRows r = readStored(s, inst, bar, INT64_MIN, INT64_MAX, 1000000);
  std::vector<int64_t> ks;
  for (int64_t t : r.openTimes) ks.push_back((t - kStart) / kHour);
  return ks;
}

std::vector<int64_t> range(int64_t from, int64_t to) {  // descending to - 1 .. from
  std::vector<int64_t> v;
  for (int64_t k = to - 1; k >= from; --k) v.push_back(k);
  return v;
}

TEST(CandleStore, RoundTripKeepsTheExchangesTextsAndTheStretch) {
  TempDir tmp;
  Said said;
  auto s = openOrDie(tmp.path / "store", &said);
  ASSERT_TRUE(s->usable);
  EXPECT_FALSE(storedSpan(s.get(), "BTC-USDT-SWAP", "1H").present);

  ASSERT_TRUE(writeStored(s.get(), "BTC-USDT-SWAP", "1H", rowsOf(0, 100), false, false));
  StoredSpan span = storedSpan(s.get(), "BTC-USDT-SWAP", "1H");
  EXPECT_TRUE(span.present);
  EXPECT_EQ(span.oldest, kStart);
  EXPECT_EQ(span.newest, kStart + 99 * kHour);
  EXPECT_FALSE(span.listed);
  EXPECT_FALSE(storedSpan(s.get(), "BTC-USDT-SWAP", "1m").present);  // another bar

  // Newest first, bounded by [from, before) and the limit, every text as given.
  StoredRows r = readStored(s.get(), "BTC-USDT-SWAP", "1H", kStart + 10 * kHour,
                            kStart + 50 * kHour, 30);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(rowCount(r.rows), 30u);
  EXPECT_EQ(r.openTimes.front(), kStart + 49 * kHour);
  EXPECT_EQ(r.openTimes.back(), kStart + 20 * kHour);
  EXPECT_EQ(rowStrings(r.rows, 0), candleTexts(49));
  EXPECT_EQ(rowStrings(r.rows, 29), candleTexts(20));

  // A joined write extends the stretch and keeps the listing flag; a write
  // that does not join replaces the series.
  ASSERT_TRUE(writeStored(s.get(), "BTC-USDT-SWAP", "1H", rowsOf(90, 130), true, false));
  EXPECT_EQ(storedKs(s.get(), "BTC-USDT-SWAP", "1H"), range(0, 130));
  ASSERT_TRUE(writeStored(s.get(), "BTC-USDT-SWAP", "1H", rowsOf(120, 140), true, true));
  EXPECT_TRUE(storedSpan(s.get(), "BTC-USDT-SWAP", "1H").listed);
  ASSERT_TRUE(writeStored(s.get(), "BTC-USDT-SWAP", "1H", rowsOf(135, 150), true, false));
  EXPECT_TRUE(storedSpan(s.get(), "BTC-USDT-SWAP", "1H").listed);  // a young symbol stays listed
  ASSERT_TRUE(writeStored(s.get(), "BTC-USDT-SWAP", "1H", rowsOf(500, 520), false, false));
  span = storedSpan(s.get(), "BTC-USDT-SWAP", "1H");
  EXPECT_EQ(storedKs(s.get(), "BTC-USDT-SWAP", "1H"), range(500, 520));
  EXPECT_FALSE(span.listed);

  // A line of 128 bytes or more (a field of 150 digits) reads the same.
  RowsToStore longRow;
  const std::vector<std::string> longTexts = {std::to_string(kStart), "1", "2", "0.5", "1.5",
                                              "0." + std::string(148, '7')};
  for (const auto& f : longTexts) addField(&longRow.rows, f);
  endRow(&longRow.rows);
  longRow.openTimes.push_back(kStart);
  ASSERT_TRUE(writeStored(s.get(), "LONG", "1H", longRow, true, false));
  ASSERT_TRUE(writeStored(s.get(), "LONG", "1H", rowsOf(1, 3), true, false));
  r = readStored(s.get(), "LONG", "1H", INT64_MIN, INT64_MAX, 10);
  ASSERT_EQ(rowCount(r.rows), 3u);
  EXPECT_EQ(rowStrings(r.rows, 0), candleTexts(2));
  EXPECT_EQ(rowStrings(r.rows, 2), longTexts);
  // A row that a line cannot hold is not stored.
  EXPECT_FALSE(writeStored(s.get(), "BAD", "1H", rowsOf(0, 1), true, false) &&
               writeStored(s.get(), "BAD", "1H",
                           RowsToStore{candleRowsOf({{std::to_string(kStart), "1,5", "1", "1", "1", "1"}}),
                                       {kStart}},
                           true, false));

  // Rows joined to a stretch that another run has since replaced by a
  // later one are not stored (they might leave a gap).
  EXPECT_FALSE(writeStored(s.get(), "BTC-USDT-SWAP", "1H", rowsOf(515, 530), true, false,
                           kStart + 400 * kHour));
  EXPECT_EQ(storedKs(s.get(), "BTC-USDT-SWAP", "1H"), range(500, 520));
  EXPECT_TRUE(writeStored(s.get(), "BTC-USDT-SWAP", "1H", rowsOf(515, 530), true, false,
                          kStart + 500 * kHour));
  EXPECT_EQ(storedKs(s.get(), "BTC-USDT-SWAP", "1H"), range(500, 530));

  forgetStored(s.get(), "BTC-USDT-SWAP", "1H");
  EXPECT_FALSE(storedSpan(s.get(), "BTC-USDT-SWAP", "1H").present);
  closeCandleStore(s.get());

  // Kept across runs.
  auto again = openOrDie(tmp.path / "store", &said);
  ASSERT_TRUE(writeStored(again.get(), "ETH-USDT-SWAP", "3m", rowsOf(0, 5), false, true));
  closeCandleStore(again.get());
  auto third = openOrDie(tmp.path / "store", &said);
  EXPECT_EQ(storedKs(third.get(), "ETH-USDT-SWAP", "3m"), range(0, 5));
  EXPECT_TRUE(storedSpan(third.get(), "ETH-USDT-SWAP", "3m").listed);
  closeCandleStore(third.get());
  EXPECT_TRUE(said.lines.empty());
}

TEST(CandleStore, BlockNumbersAndChecks) {
  // 128 bars a block, counted from the epoch, floored below it.
  EXPECT_EQ(storedBlockOf(0, "1H"), 0);
  EXPECT_EQ(storedBlockOf(128 * kHour - 1, "1H"), 0);
  EXPECT_EQ(storedBlockOf(128 * kHour, "1H"), 1);
  EXPECT_EQ(storedBlockOf(-1, "1H"), -1);
  EXPECT_EQ(storedBlockOf(3 * 128 * 180000, "3m"), 3);
  EXPECT_EQ(storedBlockOf(2 * 128 * 7200000, "2H"), 2);
  EXPECT_EQ(storedBlockOf(5 * 128 * 60000, "odd"), 5);  // a minute for a code it does not know
  // Worked out with an independent implementation of the rule in the header.
  EXPECT_EQ(storedBlockCheck(0, ""), 2993604762414822915);
  EXPECT_EQ(storedBlockCheck(3689, "1700000000000,1.5,2,1,1.75,300"), 521102703886555889);
  EXPECT_EQ(storedBlockCheck(-1, "abc"), -2862207220811503630);
}

TEST(CandleStore, ThreadsAndProcessesWritingAtOnceLoseNothing) {
  TempDir tmp;
  Said said;
  const fs::path dir = tmp.path / "store";
  // Two processes, each with its own connection, and two threads in each
  // on one connection: every series written ends up whole.
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Said quiet;
      StoreOpened o = openCandleStore(dir.string(), quiet.fn());
      if (!o.err.empty()) _exit(3);
      std::vector<std::thread> threads;
      bool okAll[2] = {true, true};
      for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < 40; ++i) {
            const std::string inst = "S" + std::to_string(p) + std::to_string(t) + "-" +
                                     std::to_string(i);
            okAll[t] = writeStored(o.store.get(), inst, "1m", rowsOf(0, 200), false, false) &&
                       okAll[t];
            // All of them also extend one shared series.
            okAll[t] = writeStored(o.store.get(), "SHARED", "1m", rowsOf(i, i + 10), true,
                                   false) &&
                       okAll[t];
          }
        });
      }
      for (auto& th : threads) th.join();
      closeCandleStore(o.store.get());
      _exit(okAll[0] && okAll[1] && quiet.lines.empty() ? 0 : 4);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto s = openOrDie(dir, &said);
  for (int p = 0; p < 2; ++p) {
    for (int t = 0; t < 2; ++t) {
      for (int i = 0; i < 40; ++i) {
        const std::string inst =
            "S" + std::to_string(p) + std::to_string(t) + "-" + std::to_string(i);
        ASSERT_EQ(storedKs(s.get(), inst, "1m").size(), 200u) << inst;
      }
    }
  }
  EXPECT_EQ(storedKs(s.get(), "SHARED", "1m"), range(0, 49));
  closeCandleStore(s.get());
}

TEST(CandleStore, AWriterKilledMidWriteLeavesWholeSeries) {
  TempDir tmp;
  const fs::path dir = tmp.path / "store";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Said quiet;
    StoreOpened o = openCandleStore(dir.string(), quiet.fn());
    for (int i = 0;; ++i) {
      writeStored(o.store.get(), "K" + std::to_string(i), "1m", rowsOf(0, 3000), false, false);
    }
  }
  // Let it write a few series, then kill it mid-way through another.
  Said said;
  for (int tries = 0; tries < 500; ++tries) {
    usleep(20000);
    auto s = openOrDie(dir, &said);
    const bool enough = storedSpan(s.get(), "K3", "1m").present;
    closeCandleStore(s.get());
    if (enough) break;
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  auto s = openOrDie(dir, &said);
  ASSERT_TRUE(s->usable);
  int whole = 0;
  for (int i = 0; storedSpan(s.get(), "K" + std::to_string(i), "1m").present; ++i) {
    ASSERT_EQ(storedKs(s.get(), "K" + std::to_string(i), "1m").size(), 3000u) << i;
    ++whole;
  }
  EXPECT_GE(whole, 4);
  EXPECT_TRUE(writeStored(s.get(), "after", "1m", rowsOf(0, 10), false, false));
  closeCandleStore(s.get());
  EXPECT_TRUE(said.lines.empty());
}

// Fills a store with series s0..s(n-1) of 1000 candles each and closes it.
void fill(const fs::path& dir, int n) {
  Said said;
  auto s = openOrDie(dir, &said);
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(writeStored(s.get(), "s" + std::to_string(i), "1m", rowsOf(0, 1000), false, false));
  }
  closeCandleStore(s.get());
}

bool anySetAside(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("candles.sqlite.damaged-")) return true;
  }
  return false;
}

// Reads every series; returns how many read whole.
int readAll(CandleStore* s, int n) {
  int whole = 0;
  for (int i = 0; i < n; ++i) {
    StoredRows r = readStored(s, "s" + std::to_string(i), "1m", INT64_MIN, INT64_MAX, 5000);
    if (r.ok && r.openTimes.size() == 1000u) ++whole;
  }
  return whole;
}

TEST(CandleStore, ADamagedFileIsSaidSetAsideAndStartedAfresh) {
  struct Damage {
    const char* name;
    std::function<void(const fs::path&)> apply;
  };
  const Damage damages[] = {
      {"cut short", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 3); }},
      {"header overwritten",
       [](const fs::path& f) {
         std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
         io.write("this is not a database file at all", 34);
       }},
      {"pages overwritten",
       [](const fs::path& f) {
         std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
         io.seekp(4096 * 3);
         const std::string junk(4096 * 4, '\x5a');
         io.write(junk.data(), static_cast<std::streamsize>(junk.size()));
       }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    TempDir tmp;
    const fs::path dir = tmp.path / "store";
    fill(dir, 20);
    d.apply(dir / kStoreFileName);
    Said said;
    auto s = openOrDie(dir, &said);
    ASSERT_TRUE(s != nullptr);
    // Whatever is read is whole; the damage is said and the file set aside.
    const int whole = readAll(s.get(), 20);
    EXPECT_LT(whole, 20);
    EXPECT_TRUE(said.any("is damaged")) << (said.lines.empty() ? "" : said.lines[0]);
    EXPECT_TRUE(anySetAside(dir));
    // The store goes on, empty, for the run's downloads.
    ASSERT_TRUE(s->usable);
    EXPECT_TRUE(writeStored(s.get(), "s0", "1m", rowsOf(0, 1000), false, false));
    EXPECT_EQ(storedKs(s.get(), "s0", "1m").size(), 1000u);
    closeCandleStore(s.get());
  }
}

TEST(CandleStore, AnAlteredRowFailsItsCheckAndItsSeriesIsForgotten) {
  TempDir tmp;
  const fs::path dir = tmp.path / "store";
  Said said;
  auto s = openOrDie(dir, &said);
  ASSERT_TRUE(writeStored(s.get(), "A", "1H", rowsOf(0, 50), false, false));
  ASSERT_TRUE(writeStored(s.get(), "B", "1H", rowsOf(0, 50), false, false));
  closeCandleStore(s.get());
  // One digit of one row changed in place, the file otherwise sound.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / kStoreFileName).c_str(), &db), SQLITE_OK);
  const std::string alter =
      "UPDATE blocks SET lines=replace(lines, ',7.25,', ',7.35,')"
      " WHERE series=(SELECT id FROM series WHERE inst='A')";
  ASSERT_EQ(sqlite3_exec(db, alter.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  s = openOrDie(dir, &said);
  StoredRows r = readStored(s.get(), "A", "1H", INT64_MIN, INT64_MAX, 100);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(rowCount(r.rows), 0u);
  EXPECT_TRUE(said.any("fails its check")) << (said.lines.empty() ? "" : said.lines[0]);
  EXPECT_FALSE(storedSpan(s.get(), "A", "1H").present);
  EXPECT_EQ(storedKs(s.get(), "B", "1H"), range(0, 50));  // the rest stays
  closeCandleStore(s.get());
}

TEST(CandleStore, DamageWhileAnotherRunHasTheStoreIsLeftToTheNextRun) {
  TempDir tmp;
  const fs::path dir = tmp.path / "store";
  fill(dir, 20);
  Said other;
  auto holder = openOrDie(dir, &other);  // another run, its own lock
  fs::resize_file(dir / kStoreFileName, fs::file_size(dir / kStoreFileName) / 3);
  Said said;
  auto s = openOrDie(dir, &said);
  readAll(s.get(), 20);
  EXPECT_TRUE(said.any("another run has it open"));
  EXPECT_FALSE(s->usable);
  EXPECT_FALSE(writeStored(s.get(), "x", "1m", rowsOf(0, 10), false, false));
  EXPECT_TRUE(fs::exists(dir / kStoreDamagedMark));
  closeCandleStore(s.get());
  closeCandleStore(holder.get());

  Said next;
  auto n = openOrDie(dir, &next);
  EXPECT_TRUE(next.any("set aside"));
  EXPECT_TRUE(n->usable);
  EXPECT_FALSE(fs::exists(dir / kStoreDamagedMark));
  EXPECT_EQ(readAll(n.get(), 20), 0);
  closeCandleStore(n.get());
}

TEST(CandleStore, AFullDiskStopsWritesOnceAndKeepsReads) {
  TempDir tmp;
  Said said;
  auto s = openOrDie(tmp.path / "store", &said);
  ASSERT_TRUE(writeStored(s.get(), "A", "1m", rowsOf(0, 100), false, false));
  // No page beyond those in use: the next large write finds the disk full.
  ASSERT_EQ(sqlite3_exec(s->db, "PRAGMA max_page_count=1", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_FALSE(writeStored(s.get(), "B", "1m", rowsOf(0, 5000), false, false));
  EXPECT_FALSE(writeStored(s.get(), "C", "1m", rowsOf(0, 5000), false, false));
  ASSERT_EQ(said.lines.size(), 1u);
  EXPECT_TRUE(said.any("full")) << said.lines[0];
  EXPECT_TRUE(said.any("goes on from the exchange"));
  EXPECT_EQ(storedKs(s.get(), "A", "1m"), range(0, 100));
  EXPECT_FALSE(storedSpan(s.get(), "B", "1m").present);
  closeCandleStore(s.get());
}

TEST(CandleStore, NetworkFileSystemsAreRefused) {
  EXPECT_EQ(networkFileSystemName(0x6969), "NFS");
  EXPECT_EQ(networkFileSystemName(0xFF534D42), "CIFS");
  EXPECT_EQ(networkFileSystemName(0xFE534D42), "SMB2");
  EXPECT_EQ(networkFileSystemName(0x65735546), "FUSE");
  EXPECT_EQ(networkFileSystemName(0xEF53), "");      // ext2/3/4
  EXPECT_EQ(networkFileSystemName(0x01021994), "");  // tmpfs
  EXPECT_EQ(networkFileSystemName(0x58465342), "");  // xfs
  EXPECT_EQ(checkStorePlace("/tmp/no/such/dir/yet"), "");
}

TEST(CandleStore, AStoreThatCannotBeMadeIsAnError) {
  TempDir tmp;
  std::ofstream(tmp.path / "file") << "x";
  StoreOpened o = openCandleStore((tmp.path / "file" / "store").string());
  EXPECT_EQ(o.store, nullptr);
  EXPECT_NE(o.err.find("CORVANE_STORE="), std::string::npos) << o.err;
}

}  // namespace
}  // namespace corvane
