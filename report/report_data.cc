// Reading and merging the sweep's results and trades files. See
// report_data.h.

#include "report_data.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "schema.h"

namespace corvane {

namespace {

using nlohmann::json;

// Realized ROI values beyond this are refused as corrupt: no backtest of a
// few hundred bars gets near it, and it keeps every sum far from overflow.
constexpr double kMaxAbsROI = 1e12;
constexpr size_t kExcerptBytes = 80;

// Reads obj[key] when it is a string.
bool getString(const json& obj, std::string_view key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return false;
  *out = it->get_ref<const std::string&>();
  return true;
}

// Reads obj[key] when it is a number (integers included).
bool getNumber(const json& obj, std::string_view key, double* out) {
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
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return "empty line";
  try {
    *out = json::parse(line);
  } catch (const json::parse_error& e) {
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

void addBadLine(Report& r, InputFile& f, std::string_view line, std::string reason) {
  f.Malformed++;
  r.MalformedLines++;
  if (r.Malformed.size() < kMaxListedBadLines) {
    r.Malformed.push_back(BadLine{f.Path, f.Lines, std::move(reason), excerptOf(line)});
  }
}

void addToTally(Tally& t, const ResultLine& l) {
  t.Lines++;
  addCount(t.Trades, l.Trades);
  addCount(t.Wins, l.Wins);
  addCount(t.Losses, l.Losses);
  addTerm(t.ROI, l.RealizedROI);
}

void addResult(Report& r, const ResultLine& l) {
  r.Runs[{l.RunAt, l.Host}]++;
  SymbolTally& sym = r.Symbols[l.InstID];
  if (l.IsError) {
    r.ErrorLines++;
    sym.FailedSeries++;
    r.Failed.push_back(FailedSeries{l.InstID, l.Interval, l.Error, l.RunAt, l.Host});
    return;
  }
  r.ResultLines++;
  addToTally(r.Total, l);
  addToTally(sym.Results, l);
  addToTally(r.Combos[ComboKey{l.Strategy, l.Interval, l.Threshold}], l);
}

void addTrade(Report& r, const TradeLine& t) {
  r.TradeLines++;
  if (t.RealizedROI > 0) {
    r.TradeWins++;
  } else {
    r.TradeLosses++;
  }
  addTerm(r.TradeROI, t.RealizedROI);
  r.TradeROIs.push_back(t.RealizedROI);
  ExitReasonTally& reason = r.ExitReasons[t.ExitReason];
  reason.Count++;
  addTerm(reason.ROI, t.RealizedROI);
}

// Feeds every line of `in` to `onLine`, counting lines in `f`.
template <typename OnLine>
std::string scanLines(InputFile& f, std::istream& in, OnLine onLine) {
  std::string line;
  while (std::getline(in, line)) {
    f.Lines++;
    onLine(line);
  }
  if (in.bad()) return "read " + f.Path + ": read error";
  return "";
}

template <typename AddStream>
std::string addFile(Report& r, const std::string& path, AddStream addStream) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return "read " + path + ": is a directory";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return "open " + path + ": " + std::generic_category().message(errno);
  }
  return addStream(r, path, in);
}

}  // namespace

void addCount(int64_t& total, int64_t b) {
  if (__builtin_add_overflow(total, b, &total)) {
    total = b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
}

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

std::string addResultsStream(Report& r, std::string_view name, std::istream& in) {
  r.Files.push_back(InputFile{std::string(name), false});
  InputFile& f = r.Files.back();
  return scanLines(f, in, [&](const std::string& line) {
    ResultLine l;
    std::string err = parseResultLine(line, &l);
    if (!err.empty()) {
      addBadLine(r, f, line, std::move(err));
      return;
    }
    f.Records++;
    addResult(r, l);
  });
}

std::string addTradesStream(Report& r, std::string_view name, std::istream& in) {
  r.Files.push_back(InputFile{std::string(name), true});
  InputFile& f = r.Files.back();
  return scanLines(f, in, [&](const std::string& line) {
    TradeLine t;
    std::string err = parseTradeLine(line, &t);
    if (!err.empty()) {
      addBadLine(r, f, line, std::move(err));
      return;
    }
    f.Records++;
    addTrade(r, t);
  });
}

std::string addResultsFile(Report& r, const std::string& path) {
  return addFile(r, path, addResultsStream);
}

std::string addTradesFile(Report& r, const std::string& path) {
  return addFile(r, path, addTradesStream);
}

namespace {

// Index of `name` in the grid list, or the list's length when absent.
template <size_t N>
size_t gridIndex(const std::array<std::string_view, N>& grid, std::string_view name) {
  return static_cast<size_t>(std::find(grid.begin(), grid.end(), name) - grid.begin());
}

// Grid values first in grid order, then the others by name.
template <size_t N>
bool gridNameLess(const std::array<std::string_view, N>& grid, std::string_view a,
                  std::string_view b) {
  const size_t ia = gridIndex(grid, a);
  const size_t ib = gridIndex(grid, b);
  if (ia != ib) return ia < ib;
  return a < b;
}

double roiOf(const Tally& t) { return sumValue(t.ROI); }

}  // namespace

bool comboGridLess(const ComboKey& a, const ComboKey& b) {
  if (a.Strategy != b.Strategy) return gridNameLess(strategies, a.Strategy, b.Strategy);
  if (a.Interval != b.Interval) return gridNameLess(intervals, a.Interval, b.Interval);
  return a.Threshold < b.Threshold;
}

HeatmapAxes heatmapAxes(const Report& r) {
  std::set<std::string> seenStrategies;
  std::set<std::string> seenIntervals(intervals.begin(), intervals.end());
  std::set<double> seenThresholds(thresholds.begin(), thresholds.end());
  for (const auto& [key, tally] : r.Combos) {
    seenStrategies.insert(key.Strategy);
    seenIntervals.insert(key.Interval);
    seenThresholds.insert(key.Threshold);
  }
  HeatmapAxes axes;
  axes.Strategies.assign(seenStrategies.begin(), seenStrategies.end());
  std::sort(axes.Strategies.begin(), axes.Strategies.end(),
            [](const std::string& a, const std::string& b) {
              return gridNameLess(strategies, a, b);
            });
  axes.Intervals.assign(seenIntervals.begin(), seenIntervals.end());
  std::sort(axes.Intervals.begin(), axes.Intervals.end(),
            [](const std::string& a, const std::string& b) {
              return gridNameLess(intervals, a, b);
            });
  axes.Thresholds.assign(seenThresholds.begin(), seenThresholds.end());
  return axes;
}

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

int64_t combosWithoutTrades(const Report& r) {
  int64_t n = 0;
  for (const auto& [key, tally] : r.Combos) {
    if (tally.Trades == 0) n++;
  }
  return n;
}

}  // namespace corvane
