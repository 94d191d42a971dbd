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

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <map>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    "CREATE TABLE IF NOT EXISTS blocks("
    " series INTEGER NOT NULL,"
    " block INTEGER NOT NULL,"
    " lines TEXT NOT NULL,"
    " lines_check INTEGER NOT NULL,"
    " PRIMARY KEY(series, block));";

constexpr int64_t kBlockBars = 128;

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
  // The three are read in one transaction: another run making the store at
  // this moment commits its tables and their marks at once, and reads of
  // its state before and after that commit would tell of a foreign file.
  if ((rc = execute(store->db, "BEGIN")) != SQLITE_OK) return failed(rc);
  const int64_t app = queryInteger(store->db, "PRAGMA application_id", &rc);
  const int64_t version = rc == SQLITE_OK ? queryInteger(store->db, "PRAGMA user_version", &rc) : 0;
  const int64_t tables =
      rc == SQLITE_OK ? queryInteger(store->db, "SELECT count(*) FROM sqlite_master", &rc) : 0;
  if (rc != SQLITE_OK) {
    execute(store->db, "ROLLBACK");
    return failed(rc);
  }
  if ((rc = execute(store->db, "COMMIT")) != SQLITE_OK) return failed(rc);
  if (tables > 0 && (app != kApplicationId || version != kSchemaVersion)) {
    *why = "not a candle store of this version";
    closeDatabase(store);
    return SQLITE_NOTADB;
  }
  if (tables == 0 && (rc = execute(store->db, "PRAGMA page_size=16384")) != SQLITE_OK) {
    return failed(rc);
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
  queryInteger(store->db, "SELECT count(*) FROM (SELECT 1 FROM blocks LIMIT 1)", &rc);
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
                "DELETE FROM blocks WHERE series=(SELECT id FROM series WHERE inst=?1 AND bar=?2)");
  int rc = del.rc;
  if (rc == SQLITE_OK) {
    del.text(1, inst);
    del.text(2, bar);
    rc = sqlite3_step(del.stmt);
  }
  if (rc != SQLITE_DONE && rc != SQLITE_OK) onFailure(store, rc, "forgetting a series");
}

int64_t floorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The milliseconds of a bar code ("1m", "3m", "1H", "2H", "1D", "1W");
// a minute for any other (smaller blocks, nothing else changes).
int64_t barMillis(std::string_view bar) {
  int64_t n = 0;
  size_t i = 0;
  while (i < bar.size() && bar[i] >= '0' && bar[i] <= '9' && n < 1000) n = n * 10 + (bar[i++] - '0');
  const std::string_view unit = bar.substr(i);
  int64_t ms = 0;
  if (unit == "m") ms = 60000;
  if (unit == "H") ms = 3600000;
  if (unit == "D") ms = 86400000;
  if (unit == "W") ms = 604800000;
  return (n > 0 && ms > 0) ? n * ms : 60000;
}

// The open time at the start of a stored line: its digits before the
// first comma; false when they do not make a 64-bit integer.
bool lineOpenTime(std::string_view line, int64_t* openTime) {
  const size_t comma = line.find(',');
  if (comma == std::string_view::npos) return false;
  const auto r = std::from_chars(line.data(), line.data() + comma, *openTime);
  return r.ec == std::errc() && r.ptr == line.data() + comma;
}

// Appends a stored line's six fields as a row, in one pass; false when it
// has not six.
bool addLineFields(CandleRows* rows, std::string_view line) {
  const char* p = line.data();
  const char* const end = p + line.size();
  const char* start = p;
  int fields = 0;
  for (; p != end; ++p) {
    if (*p == ',') {
      addField(rows, std::string_view(start, static_cast<size_t>(p - start)));
      ++fields;
      start = p + 1;
    }
  }
  addField(rows, std::string_view(start, static_cast<size_t>(end - start)));
  endRow(rows);
  return fields == 5;
}

// Walks a block's text, its lines newest first: the next line and its open
// time, moving *at past it; false at the end or on a line that has no open
// time or is not older than *prev (updated).
bool nextLine(std::string_view text, size_t* at, int64_t* prev, int64_t* openTime,
              std::string_view* line) {
  if (*at >= text.size()) return false;
  const char* begin = text.data() + *at;
  const auto* nl = static_cast<const char*>(std::memchr(begin, '\n', text.size() - *at));
  const char* p = nl == nullptr ? text.data() + text.size() : nl;
  *line = std::string_view(begin, static_cast<size_t>(p - begin));
  *at = static_cast<size_t>(p - text.data()) + 1;
  if (!lineOpenTime(*line, openTime) || *openTime >= *prev) return false;
  *prev = *openTime;
  return true;
}

// Copies the stored line at *at into *w as a row of CandleRows (each
// field's length in one byte, then its bytes), in one pass, with its open
// time in *t and its number of fields; moves *at and *w past it. Returns 0
// when done, 1 when a field is 128 bytes or longer or the time has more
// than 18 digits (nothing is taken: the caller goes the slow way), -1 when
// the line has no open time.
int copyShortLine(std::string_view text, size_t* at, char** w, int64_t* t, int* fields) {
  const char* q = text.data() + *at;
  const char* const end = text.data() + text.size();
  char* out = *w;
  char* length = out++;
  bool negative = false;
  if (q != end && *q == '-') {
    negative = true;
    *out++ = *q++;
  }
  int64_t value = 0;
  int digits = 0;
  while (q != end && *q >= '0' && *q <= '9') {
    if (++digits > 18) return 1;
    value = value * 10 + (*q - '0');
    *out++ = *q++;
  }
  if (q == end || *q != ',' || digits == 0) return -1;
  *t = negative ? -value : value;
  *length = static_cast<char>(out - length - 1);
  int count = 1;
  length = out++;
  for (++q; q != end && *q != '\n'; ++q) {
    if (*q != ',') {
      *out++ = *q;
      continue;
    }
    const auto size = static_cast<size_t>(out - length - 1);
    if (size >= 128) return 1;
    *length = static_cast<char>(size);
    length = out++;
    ++count;
  }
  const auto size = static_cast<size_t>(out - length - 1);
  if (size >= 128) return 1;
  *length = static_cast<char>(size);
  *fields = count + 1;  // the last field has no comma after it
  *at = static_cast<size_t>(q - text.data()) + 1;
  *w = out;
  return 0;
}


// The lines of a block's text, each with its open time, newest first;
// false when a line has no open time or they do not descend.
bool splitBlock(std::string_view text, std::vector<std::pair<int64_t, std::string_view>>* lines) {
  lines->clear();
  size_t at = 0;
  int64_t prev = INT64_MAX;
  int64_t t = 0;
  std::string_view line;
  while (at < text.size()) {
    if (!nextLine(text, &at, &prev, &t, &line)) return false;
    lines->emplace_back(t, line);
  }
  return !lines->empty();
}

void sayDamagedSeries(CandleStore* store, std::string_view inst, std::string_view bar,
                      int64_t block) {
  say(store, "store " + store->path + ": a stored block of " + std::string(inst) + " " +
                 std::string(bar) + " (block " + std::to_string(block) +
                 ") fails its check; the series is downloaded again");
}

}  // namespace

int64_t storedBlockOf(int64_t openTime, std::string_view bar) {
  return floorDiv(openTime, barMillis(bar) * kBlockBars);
}

int64_t storedBlockCheck(int64_t block, std::string_view text) {
  constexpr uint64_t kMul = 0x9e3779b97f4a7c15ULL;
  uint64_t h = 0x6a09e667f3bcc908ULL ^ static_cast<uint64_t>(block);
  auto mix = [&h](uint64_t word) {
    h = (h ^ word) * kMul;
    h ^= h >> 32;
  };
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);  // little-endian machines only (x86-64, arm64)
    mix(word);
  }
  uint64_t last = 0;
  for (size_t k = 0; i + k < text.size(); ++k) {
    last |= static_cast<uint64_t>(static_cast<unsigned char>(text[i + k])) << (8 * k);
  }
  if (i < text.size()) mix(last);
  mix(static_cast<uint64_t>(text.size()));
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
    // Two runs making a new store at once: one waits for the other's
    // change of journal, which SQLite answers busy without waiting.
    std::string why;
    int rc = openDatabase(store.get(), &why);
    for (int64_t waited = 0; failureOf(rc) == Failure::kBusy && waited < store->busyTimeoutMs;
         waited += 50) {
      usleep(50000);
      rc = openDatabase(store.get(), &why);
    }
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
  // The first line of the oldest block and the last of the newest.
  int64_t ends[2] = {0, 0};
  const char* sql[2] = {"SELECT block, lines, lines_check FROM blocks WHERE series=?1 ORDER BY block ASC LIMIT 1",
                        "SELECT block, lines, lines_check FROM blocks WHERE series=?1 ORDER BY block DESC LIMIT 1"};
  std::vector<std::pair<int64_t, std::string_view>> lines;
  for (int k = 0; k < 2; ++k) {
    Statement q(store->db, sql[k]);
    rc = q.rc;
    if (rc == SQLITE_OK) {
      q.integer(1, id);
      rc = sqlite3_step(q.stmt);
    }
    if (rc == SQLITE_DONE) return span;
    if (rc != SQLITE_ROW) {
      onFailure(store, rc, "reading");
      return span;
    }
    const int64_t block = sqlite3_column_int64(q.stmt, 0);
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(q.stmt, 1));
    const std::string_view text(data == nullptr ? "" : data,
                                static_cast<size_t>(sqlite3_column_bytes(q.stmt, 1)));
    if (sqlite3_column_int64(q.stmt, 2) != storedBlockCheck(block, text) ||
        !splitBlock(text, &lines)) {
      sqlite3_reset(q.stmt);
      sayDamagedSeries(store, inst, bar, block);
      forgetLocked(store, inst, bar);
      return span;
    }
    ends[k] = k == 0 ? lines.back().first : lines.front().first;
  }
  span.present = true;
  span.oldest = ends[0];
  span.newest = ends[1];
  span.listed = listed;
  return span;
}

StoredRows readStored(CandleStore* store, std::string_view inst, std::string_view bar,
                      int64_t from, int64_t before, int64_t limit) {
  StoredRows out;
  out.ok = false;
  if (store == nullptr) return out;
  std::lock_guard lock(store->mutex);
  if (!usable(store)) return out;
  out.ok = true;
  if (limit <= 0 || from >= before) return out;
  Statement q(store->db,
              "SELECT block, lines, lines_check FROM blocks"
              " WHERE series=(SELECT id FROM series WHERE inst=?1 AND bar=?2)"
              " AND block>=?3 AND block<=?4 ORDER BY block DESC");
  int rc = q.rc;
  if (rc == SQLITE_OK) {
    q.text(1, inst);
    q.text(2, bar);
    q.integer(3, storedBlockOf(from, bar));
    q.integer(4, storedBlockOf(before - 1, bar));
    out.openTimes.reserve(static_cast<size_t>(std::min<int64_t>(limit, 1 << 14)));
    int64_t taken = 0;
    while (taken < limit && (rc = sqlite3_step(q.stmt)) == SQLITE_ROW) {
      const int64_t block = sqlite3_column_int64(q.stmt, 0);
      const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(q.stmt, 1));
      const std::string_view text(data == nullptr ? "" : data,
                                  static_cast<size_t>(sqlite3_column_bytes(q.stmt, 1)));
      bool sound = sqlite3_column_int64(q.stmt, 2) == storedBlockCheck(block, text) && !text.empty();
      size_t at = 0;
      int64_t prev = INT64_MAX;
      int64_t t = 0;
      std::string_view line;
      // Room for the block's rows: at most its text and one length byte a
      // line of at least 11 bytes; longer fields go the slow way.
      std::string& fields = out.rows.fields;
      size_t used = fields.size();
      fields.resize(used + text.size() + text.size() / 11 + 2);
      char* w = fields.data() + used;
      while (sound && at < text.size() && taken < limit) {
        char* const lineStart = w;
        const size_t lineAt = at;
        int fieldCount = 0;
        const int copied = copyShortLine(text, &at, &w, &t, &fieldCount);
        if (copied == 0) {
          sound = t < prev && fieldCount == 6;
          prev = t;
          if (!sound || t >= before) {
            w = lineStart;
            continue;
          }
          if (t < from) {
            w = lineStart;
            break;
          }
          out.rows.rowEnds.push_back(static_cast<size_t>(w - fields.data()));
          out.openTimes.push_back(t);
          ++taken;
          continue;
        }
        // A field of 128 bytes or more (or a time of 19 digits): the slow way.
        w = lineStart;
        at = lineAt;
        sound = copied > 0 && nextLine(text, &at, &prev, &t, &line);
        if (!sound || t >= before) continue;
        if (t < from) break;
        {
          used = static_cast<size_t>(w - fields.data());
          const size_t room = fields.size() - used;
          fields.resize(used);
          sound = addLineFields(&out.rows, line);
          used = fields.size();
          fields.resize(used + room);
          w = fields.data() + used;
        }
        out.openTimes.push_back(t);
        ++taken;
      }
      fields.resize(static_cast<size_t>(w - fields.data()));
      if (!sound) {
        sqlite3_reset(q.stmt);
        sayDamagedSeries(store, inst, bar, block);
        forgetLocked(store, inst, bar);
        return StoredRows{{}, {}, false};
      }
    }
    if (taken >= limit) rc = SQLITE_DONE;
  }
  if (rc != SQLITE_DONE) {
    onFailure(store, rc, "reading");
    return StoredRows{{}, {}, false};
  }
  return out;
}

bool writeStored(CandleStore* store, std::string_view inst, std::string_view bar,
                 const RowsToStore& rows, bool joined, bool listed, int64_t joinedOldest) {
  if (store == nullptr) return false;
  std::lock_guard lock(store->mutex);
  if (!usable(store) || !store->writable) return false;
  // Each candle's line: its six fields joined by commas (a usable candle's
  // fields hold no comma nor line break), grouped by block.
  std::map<int64_t, std::map<int64_t, std::string>> blocks;
  std::string_view fields[6];
  for (size_t i = 0; i < rowCount(rows.rows); ++i) {
    if (firstFields(rows.rows, i, fields, 6) != 6) return false;
    std::string line;
    for (int f = 0; f < 6; ++f) {
      if (fields[f].find_first_of(",\n") != std::string_view::npos) return false;
      if (f > 0) line += ',';
      line += fields[f];
    }
    int64_t t = 0;
    if (!lineOpenTime(line, &t) || t != rows.openTimes[i]) return false;
    blocks[storedBlockOf(t, bar)][t] = std::move(line);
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
  if (joined && joinedOldest != INT64_MAX) {
    // The oldest stored candle now: the last line of the oldest block.
    Statement first(store->db,
                    "SELECT block, lines FROM blocks WHERE series=?1 ORDER BY block ASC LIMIT 1");
    if ((rc = first.rc) != SQLITE_OK) return fail(rc);
    first.integer(1, id);
    rc = sqlite3_step(first.stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(rc);
    int64_t oldest = INT64_MAX;
    if (rc == SQLITE_ROW) {
      const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(first.stmt, 1));
      const std::string_view text(data == nullptr ? "" : data,
                                  static_cast<size_t>(sqlite3_column_bytes(first.stmt, 1)));
      const size_t nl = text.rfind('\n');
      lineOpenTime(nl == std::string_view::npos ? text : text.substr(nl + 1), &oldest);
    }
    if (oldest > joinedOldest) {
      execute(store->db, "ROLLBACK");
      return false;  // another run replaced the stretch meanwhile: its rows stand
    }
  }
  if (!joined) {
    Statement del(store->db, "DELETE FROM blocks WHERE series=?1");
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
  Statement get(store->db, "SELECT lines, lines_check FROM blocks WHERE series=?1 AND block=?2");
  Statement put(store->db,
                "INSERT OR REPLACE INTO blocks(series, block, lines, lines_check)"
                " VALUES(?1, ?2, ?3, ?4)");
  if ((rc = get.rc) != SQLITE_OK || (rc = put.rc) != SQLITE_OK) return fail(rc);
  std::vector<std::pair<int64_t, std::string_view>> lines;
  for (auto& [block, fresh] : blocks) {
    // The block's stored lines that this write does not replace stay.
    std::string text;
    if (joined) {
      get.integer(1, id);
      get.integer(2, block);
      rc = sqlite3_step(get.stmt);
      if (rc == SQLITE_ROW) {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(get.stmt, 0));
        const std::string_view old(data == nullptr ? "" : data,
                                   static_cast<size_t>(sqlite3_column_bytes(get.stmt, 0)));
        if (sqlite3_column_int64(get.stmt, 1) == storedBlockCheck(block, old) &&
            splitBlock(old, &lines)) {
          for (const auto& [t, line] : lines) fresh.emplace(t, std::string(line));
        }
      } else if (rc != SQLITE_DONE) {
        return fail(rc);
      }
      sqlite3_reset(get.stmt);
    }
    for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) {  // newest first
      if (!text.empty()) text += '\n';
      text += it->second;
    }
    put.integer(1, id);
    put.integer(2, block);
    put.text(3, text);
    put.integer(4, storedBlockCheck(block, text));
    if ((rc = sqlite3_step(put.stmt)) != SQLITE_DONE) return fail(rc);
    sqlite3_reset(put.stmt);
  }
  if ((rc = execute(store->db, "COMMIT")) != SQLITE_OK) return fail(rc);
  return true;
}

void storeSay(CandleStore* store, const std::string& text) { say(store, text); }

void forgetStored(CandleStore* store, std::string_view inst, std::string_view bar) {
  if (store == nullptr) return;
  std::lock_guard lock(store->mutex);
  forgetLocked(store, inst, bar);
}

}  // namespace corvane
