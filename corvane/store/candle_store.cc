// The candle store on SQLite: see candle_store.h.
//
// Journal: WAL with synchronous=NORMAL. A reader never waits for a writer
// (two runs on one store read while the other writes), a transaction costs
// no fsync of its own, and a run killed at any moment leaves the database
// as after its last committed transaction; a power cut may lose the last
// transactions, which a cache can afford. WAL needs shared memory between
// the processes, which is one more reason to refuse network file systems
// (store_place.cc).

#include "candle_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr int kApplicationId = 0x63727663;  // "crvc"
constexpr int kSchemaVersion = 1;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS series("
    " id INTEGER PRIMARY KEY,"
    " inst TEXT NOT NULL,"
    " bar TEXT NOT NULL,"
    " listed INTEGER NOT NULL DEFAULT 0,"
    " UNIQUE(inst, bar));"
    "CREATE TABLE IF NOT EXISTS candles("
    " series INTEGER NOT NULL,"
    " open_time INTEGER NOT NULL,"
    " row TEXT NOT NULL,"
    " row_check INTEGER NOT NULL,"
    " PRIMARY KEY(series, open_time)) WITHOUT ROWID;";

enum class Failure { kNone, kDamaged, kFull, kBusy, kOther };

Failure failureOf(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return Failure::kNone;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return Failure::kDamaged;
    case SQLITE_FULL:
      return Failure::kFull;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Failure::kBusy;
    default:
      return Failure::kOther;
  }
}

void say(CandleStore* store, const std::string& text) {
  if (store->say) {
    store->say(text);
  } else {
    std::fprintf(stderr, "corvane: %s\n", text.c_str());
  }
}

std::string errorText(sqlite3* db, int rc) {
  if (db != nullptr && sqlite3_errcode(db) == rc) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}

// A prepared statement, finalized when it goes out of scope.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  int rc = SQLITE_OK;
  Statement(sqlite3* db, const char* sql) { rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr); }
  ~Statement() { sqlite3_finalize(stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  void text(int i, std::string_view s) {
    sqlite3_bind_text(stmt, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
  }
  void integer(int i, int64_t v) { sqlite3_bind_int64(stmt, i, v); }
};

int execute(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// Reads one integer of a pragma or query; rc receives the outcome.
int64_t queryInteger(sqlite3* db, const char* sql, int* rc) {
  Statement q(db, sql);
  if (q.rc != SQLITE_OK) {
    *rc = q.rc;
    return 0;
  }
  *rc = sqlite3_step(q.stmt);
  if (*rc != SQLITE_ROW) return 0;
  *rc = SQLITE_OK;
  return sqlite3_column_int64(q.stmt, 0);
}

void closeDatabase(CandleStore* store) {
  if (store->db != nullptr) sqlite3_close_v2(store->db);
  store->db = nullptr;
}

// Opens store->path and makes its tables; the SQLite code of the first
// failure (rc) with its text in *why.
int openDatabase(CandleStore* store, std::string* why) {
  closeDatabase(store);
  int rc = sqlite3_open_v2(store->path.c_str(), &store->db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  auto failed = [&](int code) {
    *why = errorText(store->db, code);
    closeDatabase(store);
    return code;
  };
  if (rc != SQLITE_OK) return failed(rc);
  sqlite3_extended_result_codes(store->db, 0);
  sqlite3_busy_timeout(store->db, static_cast<int>(store->busyTimeoutMs));
  const int64_t app = queryInteger(store->db, "PRAGMA application_id", &rc);
  if (rc != SQLITE_OK) return failed(rc);
  const int64_t version = queryInteger(store->db, "PRAGMA user_version", &rc);
  if (rc != SQLITE_OK) return failed(rc);
  const int64_t tables = queryInteger(store->db, "SELECT count(*) FROM sqlite_master", &rc);
  if (rc != SQLITE_OK) return failed(rc);
  if (tables > 0 && (app != kApplicationId || version != kSchemaVersion)) {
    *why = "not a candle store of this version";
    closeDatabase(store);
    return SQLITE_NOTADB;
  }
  if ((rc = execute(store->db, "PRAGMA journal_mode=WAL")) != SQLITE_OK) return failed(rc);
  if ((rc = execute(store->db, "PRAGMA synchronous=NORMAL")) != SQLITE_OK) return failed(rc);
  if (tables == 0) {
    const std::string make = std::string("BEGIN IMMEDIATE;") + kSchema +
                             "PRAGMA application_id=" + std::to_string(kApplicationId) +
                             ";PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";COMMIT;";
    rc = execute(store->db, make.c_str());
    if (rc != SQLITE_OK) {
      execute(store->db, "ROLLBACK");
      return failed(rc);
    }
  }
  // Both tables must be readable: a damaged schema or root page shows here.
  queryInteger(store->db, "SELECT count(*) FROM (SELECT 1 FROM series LIMIT 1)", &rc);
  if (rc != SQLITE_OK) return failed(rc);
  queryInteger(store->db, "SELECT count(*) FROM (SELECT 1 FROM candles LIMIT 1)", &rc);
  if (rc != SQLITE_OK) return failed(rc);
  return SQLITE_OK;
}

std::string stamp() {
  char text[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return std::string(text) + "-" + std::to_string(getpid());
}

// Moves a damaged database (and its WAL files) aside and starts an empty
// one, when no other run has the store open; else marks it for the next
// run and stops using it. Returns whether the store is usable again.
bool setAside(CandleStore* store, const std::string& why) {
  closeDatabase(store);
  const std::string where = store->dir;
  if (flock(store->lockFd, LOCK_EX | LOCK_NB) != 0) {
    const std::string mark = (fs::path(store->dir) / kStoreDamagedMark).string();
    const int fd = open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
    // The shared lock may have been given up on the way: take it again.
    flock(store->lockFd, LOCK_SH);
    store->usable = false;
    say(store, "store " + where + " is damaged (" + why +
                   "); another run has it open, so this run does without it and the next run "
                   "sets it aside");
    return false;
  }
  const std::string aside = store->path + ".damaged-" + stamp();
  std::error_code ec;
  fs::rename(store->path, aside, ec);
  for (const char* suffix : {"-wal", "-shm"}) {
    if (fs::exists(store->path + suffix, ec)) fs::rename(store->path + suffix, aside + suffix, ec);
  }
  fs::remove(fs::path(store->dir) / kStoreDamagedMark, ec);
  std::string reopenWhy;
  const int rc = openDatabase(store, &reopenWhy);
  flock(store->lockFd, LOCK_SH);
  say(store, "store " + store->path + " is damaged (" + why + "): set aside as " +
                 fs::path(aside).filename().string() + "; its candles are downloaded again");
  if (rc != SQLITE_OK) {
    store->usable = false;
    say(store, "store " + store->path + " cannot be started again (" + reopenWhy +
                   "): this run does without it");
    return false;
  }
  return true;
}

// Handles a failed statement: damage sets the store aside, a full disk or
// another write failure stops writes (said once). Busy is the caller's.
void onFailure(CandleStore* store, int rc, const std::string& what) {
  const std::string text = errorText(store->db, rc);
  switch (failureOf(rc)) {
    case Failure::kDamaged:
      setAside(store, text);
      return;
    case Failure::kFull:
    case Failure::kOther:
      if (store->writable) {
        store->writable = false;
        say(store, "store " + store->dir + ": " + what + ": " + text +
                       "; no more candles are stored by this run, which goes on from the "
                       "exchange");
      }
      return;
    case Failure::kBusy:
    case Failure::kNone:
      return;
  }
}

// The series' id, 0 when it has none; rc receives the outcome.
int64_t seriesId(CandleStore* store, std::string_view inst, std::string_view bar, bool* listed,
                 int* rc) {
  Statement q(store->db, "SELECT id, listed FROM series WHERE inst=?1 AND bar=?2");
  if ((*rc = q.rc) != SQLITE_OK) return 0;
  q.text(1, inst);
  q.text(2, bar);
  *rc = sqlite3_step(q.stmt);
  if (*rc == SQLITE_DONE) {
    *rc = SQLITE_OK;
    return 0;
  }
  if (*rc != SQLITE_ROW) return 0;
  *rc = SQLITE_OK;
  if (listed != nullptr) *listed = sqlite3_column_int64(q.stmt, 1) != 0;
  return sqlite3_column_int64(q.stmt, 0);
}

bool usable(CandleStore* store) { return store != nullptr && store->usable && store->db != nullptr; }

void forgetLocked(CandleStore* store, std::string_view inst, std::string_view bar) {
  if (!usable(store)) return;
  Statement del(store->db,
                "DELETE FROM candles WHERE series=(SELECT id FROM series WHERE inst=?1 AND bar=?2)");
  int rc = del.rc;
  if (rc == SQLITE_OK) {
    del.text(1, inst);
    del.text(2, bar);
    rc = sqlite3_step(del.stmt);
  }
  if (rc != SQLITE_DONE && rc != SQLITE_OK) onFailure(store, rc, "forgetting a series");
}

// Splits a stored row's text into its six fields; false when it has not six.
bool addStoredFields(CandleRows* rows, std::string_view text) {
  size_t fields = 0;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string_view field =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    addField(rows, field);
    ++fields;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  endRow(rows);
  return fields == 6;
}

}  // namespace

int64_t storedRowCheck(int64_t openTime, std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](unsigned char byte) {
    h ^= byte;
    h *= 0x100000001b3ULL;
  };
  const auto t = static_cast<uint64_t>(openTime);
  for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>(t >> (8 * i)));
  for (const char c : text) mix(static_cast<unsigned char>(c));
  return static_cast<int64_t>(h);
}

StoreOpened openCandleStore(const std::string& dir, std::function<void(const std::string&)> sayFn) {
  StoreOpened out;
  if (std::string err = checkStorePlace(dir); !err.empty()) {
    out.err = err;
    return out;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    out.err = "CORVANE_STORE=" + dir + ": cannot make the directory: " + ec.message();
    return out;
  }
  auto store = std::make_unique<CandleStore>();
  store->dir = dir;
  store->path = (fs::path(dir) / kStoreFileName).string();
  store->say = std::move(sayFn);
  const std::string lockPath = (fs::path(dir) / kStoreLockName).string();
  store->lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (store->lockFd < 0 || flock(store->lockFd, LOCK_SH) != 0) {
    out.err = "CORVANE_STORE=" + dir + ": cannot open " + lockPath + ": " +
              std::strerror(errno);
    if (store->lockFd >= 0) close(store->lockFd);
    return out;
  }
  store->usable = true;
  store->writable = true;
  if (fs::exists(fs::path(dir) / kStoreDamagedMark, ec)) {
    if (!setAside(store.get(), "marked damaged by an earlier run")) {
      out.store = std::move(store);
      return out;
    }
  } else {
    std::string why;
    const int rc = openDatabase(store.get(), &why);
    if (failureOf(rc) == Failure::kDamaged) {
      setAside(store.get(), why);
    } else if (failureOf(rc) == Failure::kFull || failureOf(rc) == Failure::kBusy) {
      store->usable = false;
      say(store.get(), "store " + store->path + ": " + why + "; this run does without it");
    } else if (rc != SQLITE_OK) {
      out.err = "CORVANE_STORE=" + dir + ": cannot open " + store->path + ": " + why;
      close(store->lockFd);
      return out;
    }
  }
  out.store = std::move(store);
  return out;
}

void closeCandleStore(CandleStore* store) {
  if (store == nullptr) return;
  std::lock_guard lock(store->mutex);
  closeDatabase(store);
  if (store->lockFd >= 0) close(store->lockFd);
  store->lockFd = -1;
  store->usable = false;
}

StoredSpan storedSpan(CandleStore* store, std::string_view inst, std::string_view bar) {
  StoredSpan span;
  if (store == nullptr) return span;
  std::lock_guard lock(store->mutex);
  if (!usable(store)) return span;
  int rc = SQLITE_OK;
  bool listed = false;
  const int64_t id = seriesId(store, inst, bar, &listed, &rc);
  if (rc != SQLITE_OK) {
    onFailure(store, rc, "reading");
    return span;
  }
  if (id == 0) return span;
  Statement q(store->db,
              "SELECT min(open_time), max(open_time), count(*) > 0 FROM candles WHERE series=?1");
  rc = q.rc;
  if (rc == SQLITE_OK) {
    q.integer(1, id);
    rc = sqlite3_step(q.stmt);
  }
  if (rc != SQLITE_ROW) {
    onFailure(store, rc, "reading");
    return span;
  }
  if (sqlite3_column_int64(q.stmt, 2) == 0) return span;
  span.present = true;
  span.oldest = sqlite3_column_int64(q.stmt, 0);
  span.newest = sqlite3_column_int64(q.stmt, 1);
  span.listed = listed;
  return span;
}

StoredRows readStored(CandleStore* store, std::string_view inst, std::string_view bar,
                      int64_t from, int64_t before, int64_t limit) {
  StoredRows out;
  if (store == nullptr) {
    out.ok = false;
    return out;
  }
  std::lock_guard lock(store->mutex);
  if (!usable(store)) {
    out.ok = false;
    return out;
  }
  Statement q(store->db,
              "SELECT open_time, row, row_check FROM candles"
              " WHERE series=(SELECT id FROM series WHERE inst=?1 AND bar=?2)"
              " AND open_time>=?3 AND open_time<?4 ORDER BY open_time DESC LIMIT ?5");
  int rc = q.rc;
  if (rc == SQLITE_OK) {
    q.text(1, inst);
    q.text(2, bar);
    q.integer(3, from);
    q.integer(4, before);
    q.integer(5, limit);
    if (limit > 0) {
      out.openTimes.reserve(static_cast<size_t>(limit));
      out.rows.rowEnds.reserve(static_cast<size_t>(limit));
      out.rows.fields.reserve(static_cast<size_t>(limit) * 64);
    }
    while ((rc = sqlite3_step(q.stmt)) == SQLITE_ROW) {
      const int64_t openTime = sqlite3_column_int64(q.stmt, 0);
      const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(q.stmt, 1));
      const std::string_view text(data == nullptr ? "" : data,
                                  static_cast<size_t>(sqlite3_column_bytes(q.stmt, 1)));
      const int64_t check = sqlite3_column_int64(q.stmt, 2);
      if (check != storedRowCheck(openTime, text) || !addStoredFields(&out.rows, text)) {
        say(store, "store " + store->path + ": the stored candle of " + std::string(inst) + " " +
                       std::string(bar) + " at " + std::to_string(openTime) +
                       " fails its check; the series is downloaded again");
        sqlite3_reset(q.stmt);
        forgetLocked(store, inst, bar);
        return StoredRows{{}, {}, false};
      }
      out.openTimes.push_back(openTime);
    }
  }
  if (rc != SQLITE_DONE) {
    onFailure(store, rc, "reading");
    return StoredRows{{}, {}, false};
  }
  return out;
}

bool writeStored(CandleStore* store, std::string_view inst, std::string_view bar,
                 const RowsToStore& rows, bool joined, bool listed) {
  if (store == nullptr) return false;
  std::lock_guard lock(store->mutex);
  if (!usable(store) || !store->writable) return false;
  // Each row's text: its six fields joined by commas (a usable candle's
  // fields hold no comma).
  std::vector<std::string> texts(rowCount(rows.rows));
  std::string_view fields[6];
  for (size_t i = 0; i < texts.size(); ++i) {
    if (firstFields(rows.rows, i, fields, 6) != 6) return false;
    for (int f = 0; f < 6; ++f) {
      if (fields[f].find(',') != std::string_view::npos) return false;
      if (f > 0) texts[i] += ',';
      texts[i] += fields[f];
    }
  }
  int rc = execute(store->db, "BEGIN IMMEDIATE");
  auto fail = [&](int code) {
    execute(store->db, "ROLLBACK");
    if (failureOf(code) == Failure::kBusy) {
      say(store, "store " + store->dir + ": busy for " + std::to_string(store->busyTimeoutMs / 1000) +
                     " s: the candles of " + std::string(inst) + " " + std::string(bar) +
                     " are not stored by this run");
    } else {
      onFailure(store, code, "writing");
    }
    return false;
  };
  if (rc != SQLITE_OK) return fail(rc);
  {
    Statement add(store->db, "INSERT OR IGNORE INTO series(inst, bar) VALUES(?1, ?2)");
    if ((rc = add.rc) != SQLITE_OK) return fail(rc);
    add.text(1, inst);
    add.text(2, bar);
    if ((rc = sqlite3_step(add.stmt)) != SQLITE_DONE) return fail(rc);
  }
  bool wasListed = false;
  const int64_t id = seriesId(store, inst, bar, &wasListed, &rc);
  if (rc != SQLITE_OK) return fail(rc);
  if (!joined) {
    Statement del(store->db, "DELETE FROM candles WHERE series=?1");
    if ((rc = del.rc) != SQLITE_OK) return fail(rc);
    del.integer(1, id);
    if ((rc = sqlite3_step(del.stmt)) != SQLITE_DONE) return fail(rc);
  }
  {
    Statement flag(store->db, "UPDATE series SET listed=?1 WHERE id=?2");
    if ((rc = flag.rc) != SQLITE_OK) return fail(rc);
    flag.integer(1, (listed || (joined && wasListed)) ? 1 : 0);
    flag.integer(2, id);
    if ((rc = sqlite3_step(flag.stmt)) != SQLITE_DONE) return fail(rc);
  }
  {
    Statement put(store->db,
                  "INSERT OR REPLACE INTO candles(series, open_time, row, row_check)"
                  " VALUES(?1, ?2, ?3, ?4)");
    if ((rc = put.rc) != SQLITE_OK) return fail(rc);
    put.integer(1, id);
    for (size_t i = 0; i < texts.size(); ++i) {
      put.integer(2, rows.openTimes[i]);
      put.text(3, texts[i]);
      put.integer(4, storedRowCheck(rows.openTimes[i], texts[i]));
      if ((rc = sqlite3_step(put.stmt)) != SQLITE_DONE) return fail(rc);
      sqlite3_reset(put.stmt);
    }
  }
  if ((rc = execute(store->db, "COMMIT")) != SQLITE_OK) return fail(rc);
  return true;
}

void forgetStored(CandleStore* store, std::string_view inst, std::string_view bar) {
  if (store == nullptr) return;
  std::lock_guard lock(store->mutex);
  forgetLocked(store, inst, bar);
}

}  // namespace corvane
