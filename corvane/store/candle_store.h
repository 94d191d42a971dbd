// The candle store: closed candles of each series (instrument and bar)
// kept across runs in one SQLite database, so that a daily deep sweep asks
// the exchange only for what is new.
//
// The store is a directory holding candles.sqlite (in WAL mode, with its
// -wal and -shm files while in use) and candles.lock. Each series' rows
// form one unbroken stretch of the exchange's candles, from its oldest to
// its newest stored candle, with a flag that says the oldest is the first
// candle since the listing. A candle is kept as the six texts the exchange
// sent (open time, open, high, low, close, volume) joined by commas; the
// candles of 128 bars' time (a block) share one database row, their lines
// newest first, with a 64-bit check of the block. Reading a
// series gives those texts back, so parsing them gives the very doubles a
// download gives; one row a block rather than one a candle keeps reading a
// year of hourly candles well under a millisecond.
//
// The store is a cache: nothing in it ever fails a run. A damaged database
// (SQLite finds it malformed, or a row fails its check) is said through the
// store's `say` function and set aside, and its candles are downloaded
// again; a full disk or any other failed write stops the run's writes to
// the store and is said once. Two runs on one store each use it: SQLite's
// own locking with a busy timeout serialises their writes, each series is
// written in one transaction (a run killed at any moment leaves the store
// as after its last whole write).
//
// All functions may be called from several threads; a store's calls take
// turns on its mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "candle_rows.h"

struct sqlite3;

namespace corvane {

// The database file and the lock file in a store's directory.
inline constexpr std::string_view kStoreFileName = "candles.sqlite";
inline constexpr std::string_view kStoreLockName = "candles.lock";
// A damaged database left by a run that could not set it aside (another run
// had the store open): the next run to open the store alone sets it aside.
inline constexpr std::string_view kStoreDamagedMark = "candles.damaged";

struct CandleStore {
  std::string dir;
  std::string path;      // dir/candles.sqlite
  sqlite3* db = nullptr;
  int lockFd = -1;       // dir/candles.lock, held shared while the store is open
  bool usable = false;   // false once damage could not be repaired: no more reads or writes
  bool writable = false; // false after a failed write (disk full): reads only
  int64_t busyTimeoutMs = 60000;
  std::function<void(const std::string&)> say;  // one message a call, without newline
  std::mutex mutex;
};

struct StoreOpened {
  std::unique_ptr<CandleStore> store;  // null when err is set
  std::string err;                     // why the store cannot be used at all
};

// Refuses a directory on a network file system; "" when dir (or, when it
// does not exist yet, its nearest existing parent) is on a local one.
std::string checkStorePlace(const std::string& dir);

// The name of a network file system type of statfs' f_type, or "" for a
// local one.
std::string_view networkFileSystemName(int64_t fsType);

// Opens (making them when missing) the store directory and its database.
// say receives the store's messages (damage set aside, disk full); null
// means standard error, each line prefixed "corvane: ".
StoreOpened openCandleStore(const std::string& dir,
                            std::function<void(const std::string&)> say = nullptr);

// Closes the database and releases the lock. The destructor does not:
// call this.
void closeCandleStore(CandleStore* store);

// What the store holds of a series.
struct StoredSpan {
  bool present = false;  // at least one candle stored
  int64_t oldest = 0;    // open times of the oldest and newest stored candle
  int64_t newest = 0;
  bool listed = false;   // oldest is the series' first candle
};

// The series' stretch, or not present (also when the store cannot be read:
// the series then comes from the exchange alone).
StoredSpan storedSpan(CandleStore* store, std::string_view inst, std::string_view bar);

// Candle rows read from the store: each row the six texts of one candle.
struct StoredRows {
  CandleRows rows;                 // newest first
  std::vector<int64_t> openTimes;  // of each row
  bool ok = true;                  // false: damaged or unreadable, said and forgotten
};

// The series' stored candles with from <= open time < before, newest first,
// at most limit of them. A block that fails its check is damage: the
// series is forgotten, said, and ok is false.
StoredRows readStored(CandleStore* store, std::string_view inst, std::string_view bar,
                      int64_t from, int64_t before, int64_t limit);

// Rows to store: the six texts of closed candles of one series, each a
// usable candle, no two with the same open time.
struct RowsToStore {
  CandleRows rows;                 // any order
  std::vector<int64_t> openTimes;  // of each row
};

// Stores rows of a series in one transaction, replacing stored candles of
// the same open times. joined: the rows and the stored stretch together
// are one unbroken stretch of the exchange's candles (the run paged back
// into it); otherwise the series' stored candles are dropped first.
// listed: the oldest of rows is the series' first candle. joinedOldest
// (with joined): the oldest stored candle the rows were joined to; when
// another run has since dropped it (the series' stretch now starts later),
// the rows are not stored, as they might no longer join. Returns false
// (and says why, once a run for a failed write) when nothing was stored.
bool writeStored(CandleStore* store, std::string_view inst, std::string_view bar,
                 const RowsToStore& rows, bool joined, bool listed,
                 int64_t joinedOldest = INT64_MAX);

// Says text through the store's say function (standard error by default).
void storeSay(CandleStore* store, const std::string& text);

// Drops everything stored of a series.
void forgetStored(CandleStore* store, std::string_view inst, std::string_view bar);

// The block of an open time at bar size bar: floor(openTime / (128 bars)).
int64_t storedBlockOf(int64_t openTime, std::string_view bar);

// The check of one stored block (its number and its text): h starts as
// 0x6a09e667f3bcc908 xor the block number; for each 8 bytes of the text
// (little-endian, the last word padded with zero bytes) and finally for
// the text's length: h = (h xor word) * 0x9e3779b97f4a7c15 (mod 2^64),
// then h = h xor (h >> 32).
int64_t storedBlockCheck(int64_t block, std::string_view text);

}  // namespace corvane
