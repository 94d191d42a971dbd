// Merging the sweep's results and trades files into one tally. See
// tally.h.

#include "tally.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "fast_scan.h"
#include "trade_tally.h"
#include "format.h"
#include "hex.h"
#include "schema.h"
#include "run_stamp.h"

namespace corvane {

namespace {

// Lines listed as malformed keep at most this many bytes, after the line ending is stripped.
constexpr size_t kExcerptBytes = 80;

// s cut to at most maxBytes bytes at a UTF-8 character boundary, with "…"
// after it when something was cut.
std::string cutText(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  // Bytes of the form 10xxxxxx continue a UTF-8 character. The loop backs off over them so the cut
  // lands on a lead byte, and s[cut] exists because s is longer than maxBytes.
  size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut--;
  return std::string(s.substr(0, cut)) + "…";
}

std::string hex64(uint64_t v) {
  // Writes all 16 nibbles from the right, lowest first, keeping leading zeros: 0x1f gives
  // "000000000000001f".
  std::string out(16, '0');
  for (int i = 15; i >= 0; i--, v >>= 4) out[static_cast<size_t>(i)] = kLowerHexDigits[v & 15];
  return out;
}

std::string excerptOf(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // This may cut inside a UTF-8 character; the excerpt is raw bytes.
  return std::string(line.substr(0, kExcerptBytes));
}

void addBadLine(Report& r, InputFile& f, std::string_view line, std::string reason) {
  f.Malformed++;
  r.MalformedLines++;
  // The count grows for every bad line, but only the first kMaxListedBadLines are listed. f.Lines
  // has already been advanced, so it is this line's number counted from 1.
  if (r.Malformed.size() < kMaxListedBadLines) {
    r.Malformed.push_back(BadLine{f.Path, f.Lines, std::move(reason), excerptOf(line)});
  }
}

// What costs take from a series of `trades` trades, as a negative ROI term.
double costOf(const Report& r, int64_t trades) {
  // The cost is negative so it can be added as an ROI term: 5 trades at a PerTrade of 0.1 give
  // −0.5.
  return -(static_cast<double>(trades) * r.Cost.PerTrade);
}

void addToTally(Tally& t, const ResultLine& l, double cost) {
  t.Lines++;
  addCount(t.Trades, l.Trades);
  addCount(t.Wins, l.Wins);
  addCount(t.Losses, l.Losses);
  addTerm(t.ROI, l.RealizedROI);
  if (cost != 0) addTerm(t.ROI, cost);
}

uint32_t compactCount(int64_t n) {
  return n > static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(n);
}

void noteCandles(Report& r, const ResultLine& l) {
  SeenRecords& seen = r.Seen;
  // This is the fast path for consecutive lines with the same interval and candle count. The
  // cached pointer into a std::map value stays valid because inserting into a map moves no nodes.
  if (seen.LastCandleLines != nullptr && l.Candles == seen.LastCandles &&
      l.Interval == seen.LastInterval) {
    (*seen.LastCandleLines)++;
    return;
  }
  // The cache is cleared first so that a line dropped by a cap below leaves no stale counter
  // behind.
  seen.LastCandleLines = nullptr;
  auto it = r.CandleCounts.find(l.Interval);
  if (it == r.CandleCounts.end()) {
    if (r.CandleCounts.size() >= kMaxKeptNames) return;
    it = r.CandleCounts.emplace(keptName(l.Interval), std::map<int64_t, int64_t>{}).first;
  }
  auto count = it->second.find(l.Candles);
  if (count == it->second.end()) {
    if (it->second.size() >= kMaxKeptCandleCounts) return;
    count = it->second.emplace(l.Candles, 0).first;
  }
  count->second++;
  seen.LastInterval = l.Interval;
  seen.LastCandles = l.Candles;
  seen.LastCandleLines = &count->second;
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

LineKeys lineKeys(std::string& buf, const ResultLine& l) {
  // NUL separators keep pairs such as ("AB","C") and ("A","BC") from producing the same key text.
  buf.assign(l.InstID);
  buf += '\0';
  const size_t comboStart = buf.size();
  buf += l.Interval;
  LineKeys k;
  // Taken when the text holds only the symbol, NUL and interval.
  k.SymbolInterval = fingerprint(buf);
  buf += '\0';
  if (l.IsError) {
    // An error line replaces strategy and threshold with a fixed marker, so it is one series per
    // symbol and interval.
    buf += "error";
  } else {
    buf += l.Strategy;
    buf += '\0';
    char bits[sizeof(double)];
    // The threshold's raw bytes go into the key text, so thresholds are matched bit for bit.
    std::memcpy(bits, &l.Threshold, sizeof bits);
    buf.append(bits, sizeof bits);
  }
  k.Series = fingerprint(buf);
  // The combination key starts at the interval, so the symbol is left out while the same strategy
  // and threshold bytes are shared.
  k.Combo = fingerprint(std::string_view(buf).substr(comboStart));
  return k;
}

std::string seriesName(const ResultLine& l) {
  std::string name = keptName(l.InstID);
  name += ' ';
  name += keptName(l.Interval);
  if (!l.IsError) {
    name += ' ';
    name += keptName(l.Strategy);
    name += ' ';
    name += formatShortest(l.Threshold);
  }
  return name;
}

// The run stamp whose fingerprint's low bits are `stamp`, among the kept runs.
std::string stampNamed(const Report& r, uint32_t stamp) {
  for (const auto& [run, lines] : r.Runs) {
    // This compares only the low 32 bits, as SeriesSeen keeps them. A stamp whose run was not kept
    // yields the fixed placeholder text.
    if (static_cast<uint32_t>(fingerprint(run.first)) == stamp) return run.first;
  }
  return "another run stamp";
}

// The fingerprint of the line's run stamp.
uint64_t stampOf(Report& r, const ResultLine& l) {
  SeenRecords& seen = r.Seen;
  // LastStamp 0 means no stamp has been read yet. A new run_at resets the host and run-counter
  // caches that noteRun relies on.
  if (seen.LastStamp == 0 || l.RunAt != seen.LastRunAt) {
    seen.LastStamp = fingerprint(l.RunAt);
    seen.LastRunAt = l.RunAt;
    seen.LastHost.clear();
    seen.LastRunLines = nullptr;
    if (addKey(seen.Stamps, seen.LastStamp)) r.RunStamps++;
    // The earliest stamp is kept by runStampLess rather than by text order.
    if (r.EarliestRunAt.empty() || runStampLess(l.RunAt, r.EarliestRunAt)) r.EarliestRunAt = keptName(l.RunAt);
  }
  return seen.LastStamp;
}

constexpr size_t kMaxMixExamples = 3;

// Whether the record is to be counted: false for an exact repeat of an
// earlier record. A series that comes again with other values is counted
// and noted as a mix of runs.
bool firstTimeSeen(Report& r, InputFile& f, const ResultLine& l, const LineKeys& keys,
                   std::string_view line) {
  // The record's fingerprint covers the whole line text, so any differing byte makes it another
  // record.
  const uint64_t lineKey = fingerprint(line);
  const SeriesSeen now{static_cast<uint32_t>(stampOf(r, l)), static_cast<uint32_t>(lineKey)};
  auto [seen, added] = insertKey(r.Seen.Series, keys.Series, now);
  if (added) return true;
  const bool sameAsFirst = seen->Stamp == now.Stamp && seen->Line == now.Line;
  // An exact repeat matches either the series' first record or a record already noted in
  // ConflictLines. For a series first seen as (stamp A, line L1): a second (A, L1) is repeated;
  // (B, L2) is counted as OtherStamp; a later (B, L2) is found in ConflictLines and counted as
  // repeated.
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

void noteRun(Report& r, const ResultLine& l) {
  SeenRecords& seen = r.Seen;
  // Called for its side effect: when run_at changes, stampOf clears LastHost and LastRunLines so
  // the lookup below happens again.
  stampOf(r, l);
  if (seen.LastRunLines == nullptr || l.Host != seen.LastHost) {
    seen.LastHost = l.Host;
    seen.LastRunLines = nullptr;
    const std::pair<std::string, std::string> run{keptName(l.RunAt), keptName(l.Host)};
    auto it = r.Runs.find(run);
    // Past kMaxKeptRuns pairs, a new pair gets no counter, and its lines go to LinesOfOtherRuns.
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
    auto added = r.Symbols.emplace(name, SymbolTally{}).first;
    tally = &added->second;
    tally->Index = static_cast<uint32_t>(r.SymbolNames.size());
    r.SymbolNames.push_back(&added->first);
    seen.LastTradeSymbolIndex = -2;  // a symbol not kept before may be now
  } else if (addKey(seen.SymbolsNotKept, fingerprint(name))) {
    r.SymbolCount++;
  }
  seen.LastSymbol = instId;
  seen.LastSymbolTally = tally;
  return tally;
}

SeenRecords::ComboSlot comboTally(Report& r, const ResultLine& l, uint64_t key) {
  if (SeenRecords::ComboSlot* known = findKey(r.Seen.ComboIndex, key)) return *known;
  // An empty slot, with Totals null, tells addResult the combination is beyond the cap.
  if (r.Combos.size() >= kMaxKeptNames) return {};
  auto added =
      r.Combos.emplace(ComboKey{keptName(l.Strategy), keptName(l.Interval), l.Threshold}, Tally{})
          .first;
  // Index is the combination's position in ComboKeys, which SeriesResult uses in its Combo field.
  const SeenRecords::ComboSlot slot{&added->second, static_cast<uint32_t>(r.ComboKeys.size())};
  r.ComboKeys.push_back(&added->first);
  insertKey(r.Seen.ComboIndex, key, slot);
  return slot;
}

void addResult(Report& r, const ResultLine& l, const LineKeys& keys) {
  noteRun(r, l);
  if (addKey(r.Seen.SymbolIntervals, keys.SymbolInterval)) r.SeriesCount++;
  SymbolTally* sym = symbolTally(r, l.InstID);
  // Error lines are counted and listed, but they add nothing to any tally or candle count.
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
  noteCandles(r, l);
  if (sym != nullptr) noteSeriesCandles(r.HeldOut.Windows, keys.SymbolInterval, l.Candles);
  const double cost = costOf(r, l.Trades);
  addToTally(r.Total, l, cost);
  if (sym != nullptr) {
    addToTally(sym->Results, l, cost);
  } else {
    r.LinesOfOtherSymbols++;
  }
  const SeenRecords::ComboSlot combo = comboTally(r, l, keys.Combo);
  if (combo.Totals != nullptr) {
    addToTally(*combo.Totals, l, cost);
  } else {
    r.LinesOfOtherCombos++;
  }
  // A compact entry needs both indexes, so lines of a symbol or combination beyond the caps get
  // none.
  if (combo.Totals != nullptr && sym != nullptr) {
    r.SeriesResults.push_back(SeriesResult{combo.Index, sym->Index, compactCount(l.Trades),
                                           compactCount(l.Wins), compactCount(l.Losses),
                                           l.RealizedROI + cost, l.MaxDrawdownPct,
                                           roiHundredths(l.RealizedROI)});
  }
}

// Feeds every line of `in` to `onLine`, counting lines in `f`.
template <typename OnLine>
std::string scanLines(InputFile& f, std::istream& in, OnLine onLine) {
  std::string line;
  while (std::getline(in, line)) {
    f.Lines++;
    // Lines from a stream are never flagged as overlong.
    onLine(line, false);
  }
  // bad() separates a failed read from the end of the stream; lines read before the failure stay
  // counted.
  if (in.bad()) return "read " + f.Path + ": read error";
  return "";
}

const std::string kOverlong = "line longer than 1 MiB";

void addResultLine(Report& r, InputFile& f, std::string_view line, bool overlong) {
  if (overlong) return addBadLine(r, f, line, kOverlong);
  // One line object and one key buffer for all lines: their texts keep
  // their room, so that a line costs no allocation.
  ResultLine& l = r.Seen.Line;
  // The fast scanner is tried first. Only when it declines does the JSON parser run, and it
  // supplies the reason when the line is bad.
  if (!scanResultLine(line, &l)) {
    std::string err = parseResultLineJSON(line, &l);
    if (!err.empty()) return addBadLine(r, f, line, std::move(err));
  }
  // Records and the error and trade counts include repeated lines; the duplicate check comes after
  // them.
  f.Records++;
  if (l.IsError) {
    f.ErrorRecords++;
  } else {
    addCount(f.MetricTrades, l.Trades);
  }
  const LineKeys keys = lineKeys(r.Seen.KeyBuffer, l);
  if (firstTimeSeen(r, f, l, keys, line)) addResult(r, l, keys);
}

void addTradeLine(Report& r, InputFile& f, std::string_view line, bool overlong) {
  if (overlong) return addBadLine(r, f, line, kOverlong);
  TradeLine& t = r.Seen.Trade;
  std::string err = parseTradeLine(line, &t);
  // Trade lines go through no repeat check here, and each well-formed one is added.
  if (!err.empty()) return addBadLine(r, f, line, std::move(err));
  f.Records++;
  addTrade(r, t);
  if (r.OnTrade) r.OnTrade(t);
}

template <typename AddLine>
std::string addFile(Report& r, const std::string& path, bool isTrades, AddLine addLine) {
  size_t index = 0;
  return readFileLines(
      path,
      [&] {
        // The file's entry is created only in the opening callback, so a file that cannot be
        // opened leaves none.
        r.Files.push_back(InputFile{path, isTrades});
        index = r.Files.size() - 1;
      },
      [&](std::string_view line, bool overlong) {
        // The entry is looked up by index on each line rather than held as a reference.
        InputFile& f = r.Files[index];
        f.Lines++;
        addLine(r, f, line, overlong);
      });
}

}  // namespace

const SeriesTrades* seriesTradesOf(const Report& r, const SeriesResult& s) {
  return findKey(r.SeriesTradeFigures, seriesTradesKey(s.Combo, s.Symbol));
}

std::string keptName(std::string_view name) {
  if (name.size() <= kMaxNameBytes) return std::string(name);
  // Keeps 96 bytes, which with "…" (3 bytes), "#" and 16 hex digits is at most 116, within
  // kMaxNameBytes. The fingerprint of the whole name keeps apart names that share their first 96
  // bytes.
  return cutText(name, kMaxNameBytes - 24) + "#" + hex64(fingerprint(name));
}

void addCount(int64_t& total, int64_t b) {
  if (__builtin_add_overflow(total, b, &total)) {
    // The total saturates in the direction of b: overflowing upward sticks at the maximum,
    // downward at the minimum.
    total = b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
}

std::string addResultsStream(Report& r, std::string_view name, std::istream& in) {
  // The entry is pushed before reading, so even an empty stream is listed as a file.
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

TableRoom takeRoom(Report& done) {
  TableRoom room;
  room.SeriesTradeFigures = std::move(done.SeriesTradeFigures);
  room.Series = std::move(done.Seen.Series);
  // Moved-from maps are set explicitly to empty, so the finished report is left in a defined
  // state.
  done.SeriesTradeFigures = {};
  done.Seen.Series = {};
  return room;
}

void giveRoom(Report& next, TableRoom room) {
  // Emptied before handing on, so the next report starts with no entries from the previous run.
  clearKeys(room.SeriesTradeFigures);
  clearKeys(room.Series);
  next.SeriesTradeFigures = std::move(room.SeriesTradeFigures);
  next.Seen.Series = std::move(room.Series);
}

std::string addResultsFile(Report& r, const std::string& path) {
  return addFile(r, path, false, addResultLine);
}

std::string addTradesFile(Report& r, const std::string& path) {
  return addFile(r, path, true, addTradeLine);
}

}  // namespace corvane
