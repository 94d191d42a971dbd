// Encoding of the output records and the line writer that appends them to a
// file. Members are written in a fixed order; a NaN or infinite number fails
// the whole record so that no partial line is ever written.

#include "records.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "json_writer.h"
#include "schema.h"

namespace corvane {

namespace {

// An object being appended to out, either compact ({"a":1,"b":2}) or
// indented with two spaces per member and a space after each colon.
struct ObjectWriter {
  std::string* out;
  bool indented = false;
  bool first = true;
  bool ok = true;  // false once a number could not be encoded
};

ObjectWriter beginObject(std::string* out, bool indented) {
  out->push_back('{');
  return ObjectWriter{out, indented};
}

// Writes the separator and the key; keys are plain ASCII and need no escaping.
void appendKey(ObjectWriter& o, std::string_view key) {
  if (!o.first) o.out->push_back(',');
  o.first = false;
  if (o.indented) o.out->append("\n  ");
  o.out->push_back('"');
  o.out->append(key);
  o.out->append(o.indented ? "\": " : "\":");
}

void addString(ObjectWriter& o, std::string_view key, std::string_view value) {
  appendKey(o, key);
  appendJSONString(o.out, value);
}

void addInt(ObjectWriter& o, std::string_view key, int64_t value) {
  appendKey(o, key);
  appendJSONInt(o.out, value);
}

void addNumber(ObjectWriter& o, std::string_view key, double value) {
  appendKey(o, key);
  if (!appendJSONNumber(o.out, value)) o.ok = false;
}

// Closes the object; returns false when any of its numbers failed.
bool endObject(ObjectWriter& o) {
  if (o.indented && !o.first) o.out->push_back('\n');
  o.out->push_back('}');
  return o.ok;
}

bool appendMetrics(std::string* out, const Metrics& m) {
  ObjectWriter o = beginObject(out, false);
  addInt(o, keys::trades, m.Trades);
  addInt(o, keys::wins, m.Wins);
  addInt(o, keys::losses, m.Losses);
  addNumber(o, keys::winRate, m.WinRate);
  addNumber(o, keys::realizedRoiPct, m.RealizedROI);
  addNumber(o, keys::maxDrawdownPct, m.MaxDrawdown);
  return endObject(o);
}

// Hands the whole buffer to the file in one write(2), looping only to finish
// a partial write or after an interrupted call. Records the first failure.
bool writeBuffer(LineWriter& w, const std::string& buf) {
  if (!w.err.empty()) return false;
  size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::write(w.fd, buf.data() + done, buf.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      w.err = "write " + w.path + ": " + errnoReason(errno);
      return false;
    }
    if (n == 0) {
      w.err = "write " + w.path + ": unexpected EOF";
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string errnoReason(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return reason;
}

bool encodeRow(const Row& r, std::string* out) {
  out->reserve(out->size() + 320 + r.Error.size());
  ObjectWriter o = beginObject(out, false);
  addString(o, keys::runAt, r.RunAt);
  addString(o, keys::host, r.Host);
  addString(o, keys::provider, r.Provider);
  addString(o, keys::instId, r.InstID);
  addString(o, keys::interval, r.Interval);
  addString(o, keys::strategy, r.Strategy);
  addNumber(o, keys::threshold, r.Threshold);
  addInt(o, keys::candles, r.Candles);
  appendKey(o, keys::metrics);
  if (!appendMetrics(out, r.Metrics)) o.ok = false;
  if (!r.Error.empty()) addString(o, keys::error, r.Error);
  return endObject(o);
}

bool encodeTrade(const Trade& t, std::string* out) {
  out->reserve(out->size() + 640);
  ObjectWriter o = beginObject(out, false);
  addString(o, keys::runAt, t.RunAt);
  addString(o, keys::host, t.Host);
  addString(o, keys::provider, t.Provider);
  addString(o, keys::instId, t.InstID);
  addString(o, keys::interval, t.Interval);
  addString(o, keys::strategy, t.Strategy);
  addNumber(o, keys::threshold, t.Threshold);
  addString(o, keys::side, t.Side);
  addInt(o, keys::entryTime, t.EntryTime);
  addInt(o, keys::exitTime, t.ExitTime);
  addInt(o, keys::entryIndex, t.EntryIndex);
  addInt(o, keys::exitIndex, t.ExitIndex);
  addInt(o, keys::holdBars, t.HoldBars);
  addNumber(o, keys::entryPrice, t.EntryPrice);
  addNumber(o, keys::exitPrice, t.ExitPrice);
  addNumber(o, keys::entryRsi, t.EntryRSI);
  addNumber(o, keys::entryHist, t.EntryHist);
  addNumber(o, keys::entryHistSlope, t.EntrySlope);
  addNumber(o, keys::confidence, t.Confidence);
  addNumber(o, keys::mfeRoiPct, t.MFE);
  addNumber(o, keys::maeRoiPct, t.MAE);
  addNumber(o, keys::realizedRoiPct, t.RealizedROI);
  addInt(o, keys::tpHits, t.TPHits);
  addString(o, keys::exitReason, t.ExitReason);
  return endObject(o);
}

std::string encodeSummary(const Summary& s) {
  std::string out;
  ObjectWriter o = beginObject(&out, true);
  addString(o, keys::runAt, s.RunAt);
  addString(o, keys::host, s.Host);
  addInt(o, keys::shard, s.Shard);
  addInt(o, keys::shards, s.Shards);
  addInt(o, keys::symbols, s.Symbols);
  addInt(o, keys::combos, s.Combos);
  addInt(o, keys::failed, s.Failed);
  addInt(o, keys::trades, s.Trades);
  addInt(o, keys::wins, s.Wins);
  addInt(o, keys::losses, s.Losses);
  addNumber(o, keys::realizedRoiPct, s.RealizedROI);
  addString(o, keys::output, s.Output);
  if (!endObject(o)) return std::string();
  return out;
}

bool writeLine(LineWriter& w, std::string_view line) {
  if (!w.err.empty()) return false;
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  return writeBuffer(w, buf);
}

namespace {

// Writes one record as a line; a record its encoder refuses is skipped.
template <typename Record>
bool writeEncoded(LineWriter& w, const Record& record,
                  bool (*encode)(const Record&, std::string*)) {
  std::string buf;
  if (!encode(record, &buf)) {
    w.skipped++;
    return false;
  }
  buf.push_back('\n');
  return writeBuffer(w, buf);
}

}  // namespace

bool writeRecord(LineWriter& w, const Row& r) { return writeEncoded(w, r, encodeRow); }

bool writeRecord(LineWriter& w, const Trade& t) { return writeEncoded(w, t, encodeTrade); }

}  // namespace corvane
