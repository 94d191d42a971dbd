// Encoding of the output records and the line writer that appends them to a
// file. Members are written in a fixed order; a NaN or infinite number fails
// the whole record so that no partial line is ever written.

#include "records.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "json_writer.h"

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
  addInt(o, "trades", m.Trades);
  addInt(o, "wins", m.Wins);
  addInt(o, "losses", m.Losses);
  addNumber(o, "win_rate", m.WinRate);
  addNumber(o, "realized_roi_pct", m.RealizedROI);
  addNumber(o, "max_drawdown_pct", m.MaxDrawdown);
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
  addString(o, "run_at", r.RunAt);
  addString(o, "host", r.Host);
  addString(o, "provider", r.Provider);
  addString(o, "inst_id", r.InstID);
  addString(o, "interval", r.Interval);
  addString(o, "strategy", r.Strategy);
  addNumber(o, "threshold", r.Threshold);
  addInt(o, "candles", r.Candles);
  appendKey(o, "metrics");
  if (!appendMetrics(out, r.Metrics)) o.ok = false;
  if (!r.Error.empty()) addString(o, "error", r.Error);
  return endObject(o);
}

bool encodeTrade(const Trade& t, std::string* out) {
  out->reserve(out->size() + 640);
  ObjectWriter o = beginObject(out, false);
  addString(o, "run_at", t.RunAt);
  addString(o, "host", t.Host);
  addString(o, "provider", t.Provider);
  addString(o, "inst_id", t.InstID);
  addString(o, "interval", t.Interval);
  addString(o, "strategy", t.Strategy);
  addNumber(o, "threshold", t.Threshold);
  addString(o, "side", t.Side);
  addInt(o, "entry_time", t.EntryTime);
  addInt(o, "exit_time", t.ExitTime);
  addInt(o, "entry_index", t.EntryIndex);
  addInt(o, "exit_index", t.ExitIndex);
  addInt(o, "hold_bars", t.HoldBars);
  addNumber(o, "entry_price", t.EntryPrice);
  addNumber(o, "exit_price", t.ExitPrice);
  addNumber(o, "entry_rsi", t.EntryRSI);
  addNumber(o, "entry_hist", t.EntryHist);
  addNumber(o, "entry_hist_slope", t.EntrySlope);
  addNumber(o, "confidence", t.Confidence);
  addNumber(o, "mfe_roi_pct", t.MFE);
  addNumber(o, "mae_roi_pct", t.MAE);
  addNumber(o, "realized_roi_pct", t.RealizedROI);
  addInt(o, "tp_hits", t.TPHits);
  addString(o, "exit_reason", t.ExitReason);
  return endObject(o);
}

std::string encodeSummary(const Summary& s) {
  std::string out;
  ObjectWriter o = beginObject(&out, true);
  addString(o, "run_at", s.RunAt);
  addString(o, "host", s.Host);
  addInt(o, "shard", s.Shard);
  addInt(o, "shards", s.Shards);
  addInt(o, "symbols", s.Symbols);
  addInt(o, "combos", s.Combos);
  addInt(o, "failed", s.Failed);
  addInt(o, "trades", s.Trades);
  addInt(o, "wins", s.Wins);
  addInt(o, "losses", s.Losses);
  addNumber(o, "realized_roi_pct", s.RealizedROI);
  addString(o, "output", s.Output);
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

bool writeRecord(LineWriter& w, const Row& r) {
  std::string buf;
  if (!encodeRow(r, &buf)) {
    w.skipped++;
    return false;
  }
  buf.push_back('\n');
  return writeBuffer(w, buf);
}

bool writeRecord(LineWriter& w, const Trade& t) {
  std::string buf;
  if (!encodeTrade(t, &buf)) {
    w.skipped++;
    return false;
  }
  buf.push_back('\n');
  return writeBuffer(w, buf);
}

}  // namespace corvane
