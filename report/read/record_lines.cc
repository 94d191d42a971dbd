// Reading one line of a results or trades file into its record. See
// record_lines.h.

#include "record_lines.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "fast_scan.h"
#include "schema.h"

namespace corvane {

namespace {

using nlohmann::json;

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

// Reads obj[key] when it is a whole number within int64.
bool getInteger(const json& obj, std::string_view key, int64_t* out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return false;
  if (it->is_number_unsigned() &&
      it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return false;
  }
  *out = it->get<int64_t>();
  return true;
}

// The members a chart marks a trade with, all of them or none.
bool readChartFields(const json& obj, TradeLine* out) {
  return getNumber(obj, keys::threshold, &out->Threshold) &&
         getInteger(obj, keys::entryTime, &out->EntryTime) &&
         getInteger(obj, keys::exitTime, &out->ExitTime) &&
         getNumber(obj, keys::entryPrice, &out->EntryPrice) &&
         getNumber(obj, keys::exitPrice, &out->ExitPrice) &&
         getNumber(obj, keys::entryRsi, &out->EntryRSI) &&
         getNumber(obj, keys::entryHist, &out->EntryHist);
}

// The members that place a trade in its combination's section, all of them
// or none.
bool readSectionFields(const json& obj, TradeLine* out) {
  return getNumber(obj, keys::threshold, &out->Threshold) &&
         getInteger(obj, keys::entryTime, &out->EntryTime) &&
         getInteger(obj, keys::exitTime, &out->ExitTime) &&
         getCount(obj, keys::holdBars, &out->HoldBars) &&
         getNumber(obj, keys::mfeRoiPct, &out->MFE) && std::fabs(out->MFE) <= kMaxAbsROI &&
         getNumber(obj, keys::maeRoiPct, &out->MAE) && std::fabs(out->MAE) <= kMaxAbsROI;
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

}  // namespace

std::string parseResultLine(std::string_view line, ResultLine* out) {
  if (scanResultLine(line, out)) return "";
  return parseResultLineJSON(line, out);
}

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
  out->Threshold = sameZero(out->Threshold);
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
  // Lines written by hand may leave the drawdown out: it is then unknown.
  if (!getNumber(*m, keys::maxDrawdownPct, &out->MaxDrawdownPct)) {
    out->MaxDrawdownPct = std::numeric_limits<double>::quiet_NaN();
  } else if (std::fabs(out->MaxDrawdownPct) > kMaxAbsROI) {
    return missingMetric(keys::maxDrawdownPct);
  }
  return "";
}

std::string parseTradeLine(std::string_view line, TradeLine* out) {
  if (scanTradeLine(line, out)) return "";
  return parseTradeLineJSON(line, out);
}

std::string parseTradeLineJSON(std::string_view line, TradeLine* out) {
  json obj;
  if (std::string err = parseObject(line, &obj); !err.empty()) return err;
  *out = TradeLine{};
  if (!getString(obj, keys::instId, &out->InstID)) return missing(keys::instId);
  if (!getString(obj, keys::interval, &out->Interval)) return missing(keys::interval);
  if (!getString(obj, keys::strategy, &out->Strategy)) return missing(keys::strategy);
  // Trade lines written by hand may leave the threshold out: 0 then.
  if (obj.contains(keys::threshold) && !getNumber(obj, keys::threshold, &out->Threshold)) {
    return missing(keys::threshold);
  }
  out->Threshold = sameZero(out->Threshold);
  if (!getString(obj, keys::side, &out->Side)) return missing(keys::side);
  if (!getNumber(obj, keys::realizedRoiPct, &out->RealizedROI) ||
      std::fabs(out->RealizedROI) > kMaxAbsROI) {
    return missing(keys::realizedRoiPct);
  }
  if (!getString(obj, keys::exitReason, &out->ExitReason)) return missing(keys::exitReason);
  out->HasSectionFields = readSectionFields(obj, out);
  out->HasChartFields = readChartFields(obj, out);
  out->HasWindowFields = getInteger(obj, keys::entryTime, &out->EntryTime) &&
                         getCount(obj, keys::exitIndex, &out->ExitIndex);
  out->Threshold = sameZero(out->Threshold);
  return "";
}

}  // namespace corvane
