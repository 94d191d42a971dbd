// Reading and merging the sweep's results and trades files. See
// report_data.h.

#include "report_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "hex.h"
#include "report_scan.h"
#include "schema.h"

namespace corvane {

namespace {

using nlohmann::json;

// Realized ROI values beyond this are refused as corrupt: no backtest of a
// few hundred bars gets near it, and it keeps every sum far from overflow.
constexpr double kMaxAbsROI = 1e12;
// Excerpts of bad lines keep this many bytes. The cut is made on raw bytes, with no regard to
// UTF-8 boundaries, because the excerpt is documented as raw bytes.
constexpr size_t kExcerptBytes = 80;

// s cut to at most maxBytes bytes at a UTF-8 character boundary, with "…"
// after it when something was cut.
std::string cutText(std::string_view s, size_t maxBytes) {
  // When a cut is needed, s[maxBytes] exists. The loop steps back over UTF-8 continuation bytes
  // (10xxxxxx) so that the cut falls just before a lead byte. Example: for "aé" (61 C3 A9) with
  // maxBytes 2, s[2] is A9, so cut becomes 1, s[1] is C3, and the result is "a…".
  if (s.size() <= maxBytes) return std::string(s);
  size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut--;
  return std::string(s.substr(0, cut)) + "…";
}

// Writes exactly 16 digits from kLowerHexDigits, lowest nibble last, padding with '0'. Example: v
// = 0x1f gives fourteen '0' digits, then the digit for 1, then the digit for 15.
std::string hex64(uint64_t v) {
  std::string out(16, '0');
  for (int i = 15; i >= 0; i--, v >>= 4) out[static_cast<size_t>(i)] = kLowerHexDigits[v & 15];
  return out;
}

std::string formatThreshold(double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : "?";
}

// Reads obj[key] when it is a string.
bool getString(const json& obj, std::string_view key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return false;
  *out = it->get_ref<const std::string&>();
  return true;
}

// Reads obj[key] when it is a number (integers included).
bool getNumber(const json& obj, std::string_view key, double* out) {
  // is_number accepts signed, unsigned and floating JSON numbers alike. When the value is not
  // finite, false is returned, but *out has already been written.
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return false;
  *out = it->get<double>();
  return std::isfinite(*out);
}

// Reads obj[key] when it is a whole number from 0 to the int64 maximum.
bool getCount(const json& obj, std::string_view key, int64_t* out) {
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    *out = static_cast<int64_t>(v);
    return true;
  }
  if (it->is_number_integer()) {
    *out = it->get<int64_t>();
    return *out >= 0;
  }
  return false;
}

std::string missing(std::string_view key) { return "missing or invalid " + std::string(key); }

// The same for a member of the nested "metrics" object.
std::string missingMetric(std::string_view key) {
  return missing(std::string(keys::metrics) + "." + std::string(key));
}

// Parses one line into a JSON object, or returns why it is not one.
std::string parseObject(std::string_view line, json* out) {
  // Whitespace-only lines are refused before parsing. This includes a lone "\r" left by a CRLF
  // blank line.
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return "empty line";
  try {
    *out = json::parse(line);
  } catch (const json::parse_error& e) {
    // e.byte is the position nlohmann::json reports for the parse error.
    return "invalid JSON at byte " + std::to_string(e.byte);
  } catch (const std::exception&) {
    return "invalid JSON";
  }
  if (!out->is_object()) return "not a JSON object";
  return "";
}

std::string excerptOf(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return std::string(line.substr(0, kExcerptBytes));
}

// The counters always grow, but only the first kMaxListedBadLines bad lines are kept with details.
// f.Lines has already been incremented by the caller, so the stored line number counts from 1.
void addBadLine(Report& r, InputFile& f, std::string_view line, std::string reason) {
  f.Malformed++;
  r.MalformedLines++;
  if (r.Malformed.size() < kMaxListedBadLines) {
    r.Malformed.push_back(BadLine{f.Path, f.Lines, std::move(reason), excerptOf(line)});
  }
}

// The counts saturate through addCount. The ROI goes into an exact sum, so the tally does not
// depend on the order of the lines.
void addToTally(Tally& t, const ResultLine& l) {
  t.Lines++;
  addCount(t.Trades, l.Trades);
  addCount(t.Wins, l.Wins);
  addCount(t.Losses, l.Losses);
  addTerm(t.ROI, l.RealizedROI);
}

// The fingerprints of a line's identities, from one key text built in a
// reused buffer: its symbol and interval; its series (symbol, interval and,
// for a result line, strategy and threshold; an error line stands for all of
// them); its combination (interval, strategy, threshold).
struct LineKeys {
  uint64_t SymbolInterval = 0;
  uint64_t Series = 0;
  uint64_t Combo = 0;
};

// The buffer is built as InstID, NUL, Interval, then either NUL and "error", or NUL, Strategy, NUL
// and the threshold's 8 raw bytes. The NUL separators keep ("ab","c") apart from ("a","bc").
// SymbolInterval is taken before the third part is added. Combo starts at the interval, so it
// leaves out the symbol.
LineKeys lineKeys(std::string& buf, const ResultLine& l) {
  buf.assign(l.InstID);
  buf += '\0';
  const size_t comboStart = buf.size();
  buf += l.Interval;
  LineKeys k;
  k.SymbolInterval = fingerprint(buf);
  buf += '\0';
  if (l.IsError) {
    buf += "error";
  } else {
    buf += l.Strategy;
    buf += '\0';
    char bits[sizeof(double)];
    std::memcpy(bits, &l.Threshold, sizeof bits);
    buf.append(bits, sizeof bits);
  }
  k.Series = fingerprint(buf);
  k.Combo = fingerprint(std::string_view(buf).substr(comboStart));
  return k;
}

// Readable name of a series, used only in the run-mix examples.
std::string seriesName(const ResultLine& l) {
  std::string name = keptName(l.InstID) + " " + keptName(l.Interval);
  if (!l.IsError) name += " " + keptName(l.Strategy) + " " + formatThreshold(l.Threshold);
  return name;
}

// The run stamp whose fingerprint's low bits are `stamp`, among the kept runs.
std::string stampNamed(const Report& r, uint32_t stamp) {
  for (const auto& [run, lines] : r.Runs) {
    if (static_cast<uint32_t>(fingerprint(run.first)) == stamp) return run.first;
  }
  return "another run stamp";
}

// The fingerprint of the line's run stamp.
uint64_t stampOf(Report& r, const ResultLine& l) {
  SeenRecords& seen = r.Seen;
  if (seen.LastStamp == 0 || l.RunAt != seen.LastRunAt) {
    seen.LastStamp = fingerprint(l.RunAt);
    seen.LastRunAt = l.RunAt;
    seen.LastHost.clear();
    seen.LastRunLines = nullptr;
    if (addKey(seen.Stamps, seen.LastStamp)) r.RunStamps++;
    if (r.EarliestRunAt.empty() || l.RunAt < r.EarliestRunAt) r.EarliestRunAt = keptName(l.RunAt);
  }
  return seen.LastStamp;
}

// At most this many example texts are gathered across all three kinds of mix.
constexpr size_t kMaxMixExamples = 3;

// Whether the record is to be counted: false for an exact repeat of an
// earlier record. A series that comes again with other values is counted
// and noted as a mix of runs.
bool firstTimeSeen(Report& r, InputFile& f, const ResultLine& l, const LineKeys& keys,
                   std::string_view line) {
  // The fingerprint covers the raw line bytes. A line that differs only in spacing or member order
  // therefore counts as other values, not as a repeat.
  const uint64_t lineKey = fingerprint(line);
  const SeriesSeen now{static_cast<uint32_t>(stampOf(r, l)), static_cast<uint32_t>(lineKey)};
  // For a new series, the first (stamp, line) pair is stored and the record is counted.
  auto [seen, added] = insertKey(r.Seen.Series, keys.Series, now);
  if (added) return true;
  const bool sameAsFirst = seen->Stamp == now.Stamp && seen->Line == now.Line;
  // A repeat is either identical to the series' first record, or a line whose fingerprint is
  // already in ConflictLines. Example: two shards both carry line X, so the second X is a repeat.
  // A line Y for the same series under a new stamp is counted as OtherStamp, and a second copy of
  // Y is then a repeat.
  if (sameAsFirst || !addKey(r.Seen.ConflictLines, lineKey)) {
    r.Mix.Repeated++;
    f.Repeated++;
    if (r.Mix.Examples.size() < kMaxMixExamples) {
      r.Mix.Examples.push_back(seriesName(l) + " repeated under " + keptName(l.RunAt));
    }
    return false;
  }
  if (seen->Stamp != now.Stamp) {
    r.Mix.OtherStamp++;
    if (r.Mix.Examples.size() < kMaxMixExamples) {
      r.Mix.Examples.push_back(seriesName(l) + " under " + keptName(stampNamed(r, seen->Stamp)) +
                               " and " + keptName(l.RunAt));
    }
  } else {
    r.Mix.OtherValues++;
    if (r.Mix.Examples.size() < kMaxMixExamples) {
      r.Mix.Examples.push_back(seriesName(l) + " twice under " + keptName(l.RunAt) +
                               " with other values");
    }
  }
  return true;
}

// stampOf runs first because it clears LastRunLines whenever the stamp changes. A host change also
// forces a new lookup. Runs is capped at kMaxKeptRuns, and lines of later runs go to
// LinesOfOtherRuns. The cached pointer into the std::map stays valid because map nodes do not move
// on insert.
void noteRun(Report& r, const ResultLine& l) {
  SeenRecords& seen = r.Seen;
  stampOf(r, l);
  if (seen.LastRunLines == nullptr || l.Host != seen.LastHost) {
    seen.LastHost = l.Host;
    seen.LastRunLines = nullptr;
    const std::pair<std::string, std::string> run{keptName(l.RunAt), keptName(l.Host)};
    auto it = r.Runs.find(run);
    if (it == r.Runs.end() && r.Runs.size() < kMaxKeptRuns) it = r.Runs.emplace(run, 0).first;
    if (it != r.Runs.end()) seen.LastRunLines = &it->second;
  }
  if (seen.LastRunLines != nullptr) {
    (*seen.LastRunLines)++;
  } else {
    r.LinesOfOtherRuns++;
  }
}

// The symbol's tally, or nullptr when kMaxKeptNames others came first.
SymbolTally* symbolTally(Report& r, const std::string& instId) {
  SeenRecords& seen = r.Seen;
  if (seen.LastSymbolTally != nullptr && instId == seen.LastSymbol) return seen.LastSymbolTally;
  const std::string name = keptName(instId);
  SymbolTally* tally = nullptr;
  auto it = r.Symbols.find(name);
  if (it != r.Symbols.end()) {
    tally = &it->second;
  } else if (r.Symbols.size() < kMaxKeptNames) {
    r.SymbolCount++;
    tally = &r.Symbols[name];
  } else if (addKey(seen.SymbolsNotKept, fingerprint(name))) {
    r.SymbolCount++;
  }
  seen.LastSymbol = instId;
  seen.LastSymbolTally = tally;
  return tally;
}

// ComboIndex maps the combination fingerprint to its Tally, so a known combination costs no
// ComboKey strings. Pointers into the std::map stay valid. Past kMaxKeptNames combinations,
// nullptr is returned and the caller counts the line elsewhere.
Tally* comboTally(Report& r, const ResultLine& l, uint64_t key) {
  if (Tally** known = findKey(r.Seen.ComboIndex, key)) return *known;
  if (r.Combos.size() >= kMaxKeptNames) return nullptr;
  Tally* tally = &r.Combos[ComboKey{keptName(l.Strategy), keptName(l.Interval), l.Threshold}];
  insertKey(r.Seen.ComboIndex, key, tally);
  return tally;
}

// Error lines still count toward the run, the distinct (symbol, interval) pairs and the symbol's
// failures. They return before any metric is added to Total, Symbols or Combos.
void addResult(Report& r, const ResultLine& l, const LineKeys& keys) {
  noteRun(r, l);
  if (addKey(r.Seen.SymbolIntervals, keys.SymbolInterval)) r.SeriesCount++;
  SymbolTally* sym = symbolTally(r, l.InstID);
  if (l.IsError) {
    r.ErrorLines++;
    if (sym != nullptr) sym->FailedSeries++;
    if (r.Failed.size() < kMaxKeptFailed) {
      r.Failed.push_back(FailedSeries{keptName(l.InstID), keptName(l.Interval),
                                      cutText(l.Error, kMaxErrorBytes), keptName(l.RunAt),
                                      keptName(l.Host)});
    }
    return;
  }
  r.ResultLines++;
  addToTally(r.Total, l);
  if (sym != nullptr) {
    addToTally(sym->Results, l);
  } else {
    r.LinesOfOtherSymbols++;
  }
  if (Tally* combo = comboTally(r, l, keys.Combo)) {
    addToTally(*combo, l);
  } else {
    r.LinesOfOtherCombos++;
  }
}

// A realized ROI of exactly 0 counts as a loss. Every ROI is also kept one by one in TradeROIs for
// the histogram. Exit reasons past kMaxKeptExitReasons share OtherExitReasons.
void addTrade(Report& r, const TradeLine& t) {
  r.TradeLines++;
  if (t.RealizedROI > 0) {
    r.TradeWins++;
  } else {
    r.TradeLosses++;
  }
  addTerm(r.TradeROI, t.RealizedROI);
  r.TradeROIs.push_back(t.RealizedROI);
  const std::string name = keptName(t.ExitReason);
  auto it = r.ExitReasons.find(name);
  if (it == r.ExitReasons.end() && r.ExitReasons.size() < kMaxKeptExitReasons) {
    it = r.ExitReasons.emplace(name, ExitReasonTally{}).first;
  }
  ExitReasonTally& reason = it != r.ExitReasons.end() ? it->second : r.OtherExitReasons;
  reason.Count++;
  addTerm(reason.ROI, t.RealizedROI);
}

// Feeds every line of `in` to `onLine`, counting lines in `f`.
template <typename OnLine>
std::string scanLines(InputFile& f, std::istream& in, OnLine onLine) {
  // std::getline drops the '\n' but keeps a '\r'. Stream lines have no length limit here, so
  // overlong is always false.
  std::string line;
  while (std::getline(in, line)) {
    f.Lines++;
    onLine(line, false);
  }
  // Running out of input sets eof and fail, which is the normal end. Only bad() marks a read
  // error.
  if (in.bad()) return "read " + f.Path + ": read error";
  return "";
}

const std::string kOverlong = "line longer than 1 MiB";

// Records counts every well-formed line, before firstTimeSeen decides whether it is a repeat.
void addResultLine(Report& r, InputFile& f, std::string_view line, bool overlong) {
  if (overlong) return addBadLine(r, f, line, kOverlong);
  // One line object and one key buffer for all lines: their texts keep
  // their room, so that a line costs no allocation.
  ResultLine& l = r.Seen.Line;
  // The fast scanner is tried first. Only when it declines does the JSON parser run, which either
  // fills the line or gives the reason it is bad.
  if (!scanResultLine(line, &l)) {
    std::string err = parseResultLineJSON(line, &l);
    if (!err.empty()) return addBadLine(r, f, line, std::move(err));
  }
  f.Records++;
  const LineKeys keys = lineKeys(r.Seen.KeyBuffer, l);
  if (firstTimeSeen(r, f, l, keys, line)) addResult(r, l, keys);
}

void addTradeLine(Report& r, InputFile& f, std::string_view line, bool overlong) {
  if (overlong) return addBadLine(r, f, line, kOverlong);
  TradeLine t;
  std::string err = parseTradeLine(line, &t);
  if (!err.empty()) return addBadLine(r, f, line, std::move(err));
  f.Records++;
  addTrade(r, t);
}

std::string systemReason(int err) { return std::strerror(err); }

template <typename AddLine>
std::string addFile(Report& r, const std::string& path, bool isTrades, AddLine addLine) {
  // Opening a directory read-only can succeed. The fstat check reports EISDIR before any InputFile
  // entry is added, so a directory leaves no entry. When fstat itself fails, reading goes ahead.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open " + path + ": " + systemReason(errno);
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return "read " + path + ": " + systemReason(EISDIR);
  }
  r.Files.push_back(InputFile{path, isTrades});
  const size_t index = r.Files.size() - 1;
  // This lambda counts the lines, because readLines itself counts nothing.
  std::string err = readLines(fd, [&](std::string_view line, bool overlong) {
    InputFile& f = r.Files[index];
    f.Lines++;
    addLine(r, f, line, overlong);
  });
  ::close(fd);
  return err.empty() ? "" : "read " + path + ": " + err;
}

}  // namespace

// A long name becomes its cut prefix, "#" and the 16 hex digits of the whole name's fingerprint.
// Two long names that share a prefix therefore stay apart as map keys, as far as their
// fingerprints differ.
std::string keptName(std::string_view name) {
  if (name.size() <= kMaxNameBytes) return std::string(name);
  return cutText(name, kMaxNameBytes - 24) + "#" + hex64(fingerprint(name));
}

std::string readLines(int fd,
                      const std::function<void(std::string_view, bool overlong)>& onLine) {
  constexpr size_t kChunk = 256 * 1024;
  // The buffer is sized so that, after compaction, at most kMaxLineBytes stay in it. That always
  // leaves room for a full kChunk read.
  std::vector<char> buf(kMaxLineBytes + kChunk);
  size_t start = 0;
  size_t end = 0;
  bool skipping = false;  // inside a line already passed as overlong
  for (;;) {
    // Every complete line in the buffer.
    for (;;) {
      const char* nl = static_cast<const char*>(std::memchr(buf.data() + start, '\n', end - start));
      if (nl == nullptr) break;
      const size_t len = static_cast<size_t>(nl - (buf.data() + start));
      // The newline after an overlong line ends the skip. The rest of that line is never
      // delivered.
      if (!skipping) onLine(std::string_view(buf.data() + start, len), false);
      skipping = false;
      start += len + 1;
    }
    if (skipping) {
      start = end;  // still in the long line: drop what was read of it
    } else if (end - start > kMaxLineBytes) {
      onLine(std::string_view(buf.data() + start, kMaxLineBytes), true);
      skipping = true;
      start = end;
    }
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    ssize_t n;
    do {
      n = ::read(fd, buf.data() + end, std::min(kChunk, buf.size() - end));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return systemReason(errno);
    if (n == 0) break;
    end += static_cast<size_t>(n);
  }
  // A last line without a trailing newline is delivered at end of input. A file that ends in '\n'
  // delivers nothing more. A '\r' before the newline stays in the line.
  if (end > start && !skipping) onLine(std::string_view(buf.data() + start, end - start), false);
  return "";
}

void addCount(int64_t& total, int64_t b) {
  // __builtin_add_overflow stores the wrapped sum and reports the overflow. The sum is then
  // replaced by the int64 limit in the direction of b.
  if (__builtin_add_overflow(total, b, &total)) {
    total = b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
}

// Each step is an exact two-sum: hi + lo equals x + y exactly, with |x| ≥ |y| ensured by the swap.
// Nonzero remainders are kept in place, and the running x is appended last as the largest.
// Example: adding 1e16, then 1, then 1 gives [1, 1e16] and then [1e16+2]. Plain doubles would give
// 1e16.
void addTerm(ExactSum& s, double x) {
  size_t kept = 0;
  for (double y : s.partials) {
    if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
    const double hi = x + y;
    const double lo = y - (hi - x);
    if (lo != 0) s.partials[kept++] = lo;
    x = hi;
  }
  s.partials.resize(kept);
  s.partials.push_back(x);
}

// The partials are added from the largest down until a remainder is nonzero, since the smaller
// partials cannot then change the rounding except through the half-way case handled below. No
// terms give 0.
double sumValue(const ExactSum& s) {
  const std::vector<double>& p = s.partials;
  size_t n = p.size();
  if (n == 0) return 0;
  double hi = p[--n];
  double lo = 0;
  while (n > 0) {
    const double x = hi;
    const double y = p[--n];
    hi = x + y;
    lo = y - (hi - x);
    if (lo != 0) break;
  }
  // Round half to even on the exact value: when the remainder below `lo`
  // has the same sign as `lo`, the exact sum lies beyond the halfway point.
  if (n > 0 && ((lo < 0 && p[n - 1] < 0) || (lo > 0 && p[n - 1] > 0))) {
    const double y = lo * 2;
    const double x = hi + y;
    if (y == x - hi) hi = x;
  }
  return hi;
}

std::string parseResultLine(std::string_view line, ResultLine* out) {
  if (scanResultLine(line, out)) return "";
  return parseResultLineJSON(line, out);
}

// *out is reset so that nothing from an earlier line or a failed scan remains. The order of the
// checks decides which missing member is named. An error line needs no strategy or metrics. A line
// with an exit reason is refused as a misplaced trade line. An ROI beyond kMaxAbsROI is reported
// as invalid.
std::string parseResultLineJSON(std::string_view line, ResultLine* out) {
  json obj;
  if (std::string err = parseObject(line, &obj); !err.empty()) return err;
  *out = ResultLine{};
  if (!getString(obj, keys::runAt, &out->RunAt)) return missing(keys::runAt);
  if (!getString(obj, keys::host, &out->Host)) return missing(keys::host);
  if (!getString(obj, keys::instId, &out->InstID)) return missing(keys::instId);
  if (!getString(obj, keys::interval, &out->Interval)) return missing(keys::interval);
  if (obj.contains(keys::error)) {
    if (!getString(obj, keys::error, &out->Error)) return missing(keys::error);
    out->IsError = true;
    return "";
  }
  if (obj.contains(keys::exitReason)) return "a trade line (trades files go after -trades)";
  if (!getString(obj, keys::strategy, &out->Strategy)) return missing(keys::strategy);
  if (!getNumber(obj, keys::threshold, &out->Threshold)) return missing(keys::threshold);
  if (!getCount(obj, keys::candles, &out->Candles)) return missing(keys::candles);
  auto m = obj.find(keys::metrics);
  if (m == obj.end() || !m->is_object()) return missing(keys::metrics);
  if (!getCount(*m, keys::trades, &out->Trades)) return missingMetric(keys::trades);
  if (!getCount(*m, keys::wins, &out->Wins)) return missingMetric(keys::wins);
  if (!getCount(*m, keys::losses, &out->Losses)) return missingMetric(keys::losses);
  if (!getNumber(*m, keys::realizedRoiPct, &out->RealizedROI) ||
      std::fabs(out->RealizedROI) > kMaxAbsROI) {
    return missingMetric(keys::realizedRoiPct);
  }
  return "";
}

// The same reset and first-failure reporting as for result lines, applied to the members a trade
// line must have.
std::string parseTradeLine(std::string_view line, TradeLine* out) {
  json obj;
  if (std::string err = parseObject(line, &obj); !err.empty()) return err;
  *out = TradeLine{};
  if (!getString(obj, keys::instId, &out->InstID)) return missing(keys::instId);
  if (!getString(obj, keys::interval, &out->Interval)) return missing(keys::interval);
  if (!getString(obj, keys::strategy, &out->Strategy)) return missing(keys::strategy);
  if (!getString(obj, keys::side, &out->Side)) return missing(keys::side);
  if (!getNumber(obj, keys::realizedRoiPct, &out->RealizedROI) ||
      std::fabs(out->RealizedROI) > kMaxAbsROI) {
    return missing(keys::realizedRoiPct);
  }
  if (!getString(obj, keys::exitReason, &out->ExitReason)) return missing(keys::exitReason);
  return "";
}

// The entry is added before reading. A read error midway leaves it in place with the lines read so
// far counted.
std::string addResultsStream(Report& r, std::string_view name, std::istream& in) {
  r.Files.push_back(InputFile{std::string(name), false});
  const size_t index = r.Files.size() - 1;
  return scanLines(r.Files[index], in, [&](std::string_view line, bool overlong) {
    addResultLine(r, r.Files[index], line, overlong);
  });
}

std::string addTradesStream(Report& r, std::string_view name, std::istream& in) {
  r.Files.push_back(InputFile{std::string(name), true});
  const size_t index = r.Files.size() - 1;
  return scanLines(r.Files[index], in, [&](std::string_view line, bool overlong) {
    addTradeLine(r, r.Files[index], line, overlong);
  });
}

std::string addResultsFile(Report& r, const std::string& path) {
  return addFile(r, path, false, addResultLine);
}

std::string addTradesFile(Report& r, const std::string& path) {
  return addFile(r, path, true, addTradeLine);
}

namespace {

// Index of `name` in the grid list, or the list's length when absent.
template <size_t N>
size_t gridIndex(const std::array<std::string_view, N>& grid, std::string_view name) {
  // Returns N for an unknown name, so unknown names sort after every grid name.
  return static_cast<size_t>(std::find(grid.begin(), grid.end(), name) - grid.begin());
}

// Grid values first in grid order, then the others by name.
template <size_t N>
bool gridNameLess(const std::array<std::string_view, N>& grid, std::string_view a,
                  std::string_view b) {
  const size_t ia = gridIndex(grid, a);
  const size_t ib = gridIndex(grid, b);
  // Grid names compare by their grid position. Two unknown names both have index N and fall back
  // to byte order.
  if (ia != ib) return ia < ib;
  return a < b;
}

double roiOf(const Tally& t) { return sumValue(t.ROI); }

}  // namespace

// Thresholds compare numerically, not by their text.
bool comboGridLess(const ComboKey& a, const ComboKey& b) {
  if (a.Strategy != b.Strategy) return gridNameLess(strategies, a.Strategy, b.Strategy);
  if (a.Interval != b.Interval) return gridNameLess(intervals, a.Interval, b.Interval);
  return a.Threshold < b.Threshold;
}

namespace {

// The values of one axis: every grid value, then the kMaxOtherAxisValues
// other values with the most lines (ties in axis order), all in axis order.
template <typename T, typename Less>
std::vector<T> axisValues(const std::vector<T>& grid, const std::map<T, int64_t>& linesOf,
                          Less less) {
  // The non-grid values are ordered by line count, highest first. The stable sort keeps the
  // std::map order among ties. The kept values are then merged with the grid and sorted by `less`.
  std::vector<std::pair<T, int64_t>> others;
  for (const auto& [value, lines] : linesOf) {
    if (std::find(grid.begin(), grid.end(), value) == grid.end()) others.emplace_back(value, lines);
  }
  std::stable_sort(others.begin(), others.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (others.size() > kMaxOtherAxisValues) others.resize(kMaxOtherAxisValues);
  std::vector<T> values = grid;
  for (auto& [value, lines] : others) values.push_back(value);
  std::sort(values.begin(), values.end(), less);
  return values;
}

}  // namespace

// Line counts per axis value are summed over all kept combinations. Grid strategies appear only
// when they occur, but every grid interval and threshold appears, even with no lines.
HeatmapAxes heatmapAxes(const Report& r) {
  std::map<std::string, int64_t> strategyLines;
  std::map<std::string, int64_t> intervalLines;
  std::map<double, int64_t> thresholdLines;
  for (const auto& [key, tally] : r.Combos) {
    strategyLines[key.Strategy] += tally.Lines;
    intervalLines[key.Interval] += tally.Lines;
    thresholdLines[key.Threshold] += tally.Lines;
  }
  std::vector<std::string> gridStrategies;  // those that occur
  for (std::string_view s : strategies) {
    if (strategyLines.count(std::string(s))) gridStrategies.emplace_back(s);
  }
  HeatmapAxes axes;
  axes.Strategies = axisValues(gridStrategies, strategyLines,
                               [](const std::string& a, const std::string& b) {
                                 return gridNameLess(strategies, a, b);
                               });
  axes.Intervals = axisValues(std::vector<std::string>(intervals.begin(), intervals.end()),
                              intervalLines, [](const std::string& a, const std::string& b) {
                                return gridNameLess(intervals, a, b);
                              });
  axes.Thresholds = axisValues(std::vector<double>(thresholds.begin(), thresholds.end()),
                               thresholdLines, std::less<double>());
  return axes;
}

bool onAxes(const HeatmapAxes& axes, const ComboKey& key) {
  // std::binary_search relies on Thresholds being sorted with std::less<double>, as heatmapAxes
  // leaves them.
  return std::binary_search(axes.Thresholds.begin(), axes.Thresholds.end(), key.Threshold) &&
         std::find(axes.Strategies.begin(), axes.Strategies.end(), key.Strategy) !=
             axes.Strategies.end() &&
         std::find(axes.Intervals.begin(), axes.Intervals.end(), key.Interval) !=
             axes.Intervals.end();
}

// Combinations without a trade are left out. roiOf recomputes the exact sum in each comparison.
// Ties fall back to grid order, so the ranking is the same in any reading order.
std::vector<std::pair<ComboKey, Tally>> rankCombos(const Report& r, bool bestFirst, size_t limit) {
  std::vector<std::pair<ComboKey, Tally>> ranked;
  for (const auto& [key, tally] : r.Combos) {
    if (tally.Trades > 0) ranked.emplace_back(key, tally);
  }
  std::sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
    const double ra = roiOf(a.second);
    const double rb = roiOf(b.second);
    if (ra != rb) return bestFirst ? ra > rb : ra < rb;
    return comboGridLess(a.first, b.first);
  });
  if (ranked.size() > limit) ranked.resize(limit);
  return ranked;
}

// Symbols with only error lines have no result lines and are left out. Ties fall back to name
// order.
std::vector<std::pair<std::string, SymbolTally>> rankSymbols(const Report& r, bool bestFirst,
                                                             size_t limit) {
  std::vector<std::pair<std::string, SymbolTally>> ranked;
  for (const auto& [name, tally] : r.Symbols) {
    if (tally.Results.Lines > 0) ranked.emplace_back(name, tally);
  }
  std::sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
    const double ra = roiOf(a.second.Results);
    const double rb = roiOf(b.second.Results);
    if (ra != rb) return bestFirst ? ra > rb : ra < rb;
    return a.first < b.first;
  });
  if (ranked.size() > limit) ranked.resize(limit);
  return ranked;
}

namespace {

std::string plural(int64_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The first listed malformed line of `path`, as " (first at line N: reason)".
std::string firstBadLine(const Report& r, const std::string& path) {
  for (const BadLine& b : r.Malformed) {
    if (b.File == path) {
      return "; first at line " + std::to_string(b.Line) + ": " + b.Reason;
    }
  }
  return "";
}

}  // namespace

// A file gives one entry: either it has no records and was not meant to be empty, or it has
// malformed lines. A zero-line trades file is always taken as meant to be empty. A zero-line
// results file is meant to be empty only when its path is in MeantEmpty. One more entry sums up
// any mix of runs.
std::vector<std::string> inputProblems(const Report& r) {
  std::vector<std::string> out;
  for (const InputFile& f : r.Files) {
    const std::string kind = f.IsTrades ? "trade" : "result";
    // An empty trades file is what a run (or a shard) without trades writes;
    // an empty results file, only a shard without symbols, as its summary says.
    const bool meantEmpty =
        f.Lines == 0 && (f.IsTrades || std::find(r.MeantEmpty.begin(), r.MeantEmpty.end(),
                                                 f.Path) != r.MeantEmpty.end());
    if (f.Records == 0 && !meantEmpty) {
      std::string text = f.Path + ": no " + kind + " record in " + plural(f.Lines, "line", "lines");
      if (f.Malformed > 0) {
        text += " (" + std::to_string(f.Malformed) + " malformed" + firstBadLine(r, f.Path) + ")";
      }
      out.push_back(text);
    } else if (f.Malformed > 0) {
      out.push_back(f.Path + ": " + std::to_string(f.Malformed) + " of " +
                    plural(f.Lines, "line", "lines") + " malformed and skipped (" +
                    firstBadLine(r, f.Path).substr(2) + ")");
    }
  }
  const RunMix& m = r.Mix;
  if (!mixesRuns(m)) return out;
  std::string text = "the files mix runs:";
  std::string sep = " ";
  if (m.OtherStamp > 0) {
    text += sep + plural(m.OtherStamp, "series comes", "series come") +
            " again under another run stamp";
    sep = "; ";
  }
  if (m.OtherValues > 0) {
    text += sep + plural(m.OtherValues, "series comes", "series come") +
            " again under the same run stamp with other values";
    sep = "; ";
  }
  if (m.Repeated > 0) {
    text += sep + plural(m.Repeated, "record is", "records are") +
            " repeated exactly and counted once";
  }
  if (!m.Examples.empty()) {
    text += " (";
    for (size_t i = 0; i < m.Examples.size(); i++) text += (i ? "; " : "") + m.Examples[i];
    text += ")";
  }
  out.push_back(text);
  return out;
}

// Only kept combinations are counted. Every kept combination has at least one result line, since
// one is added whenever the combination's tally is created.
int64_t combosWithoutTrades(const Report& r) {
  int64_t n = 0;
  for (const auto& [key, tally] : r.Combos) {
    if (tally.Trades == 0) n++;
  }
  return n;
}

}  // namespace corvane
