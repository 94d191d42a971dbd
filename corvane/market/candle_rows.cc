// The compact list of candle rows: see candle_rows.h.

#include "candle_rows.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {
namespace {

// Row i must exist; its fields begin where row i - 1's fields end, so row 0 starts at 0.
size_t rowStart(const CandleRows& rows, size_t i) { return i == 0 ? 0 : rows.rowEnds[i - 1]; }

// Reads the length written at *at and moves *at past it.
size_t readLength(std::string_view fields, size_t* at) {
  size_t length = 0;
  // Undoes addField's encoding: each byte adds 7 more bits above those already read, and the first
  // byte with its high bit clear ends the length. For 300 the bytes 0xAC, 0x02 give 0x2C | 2 << 7
  // = 300.
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(fields[(*at)++]);
    length |= static_cast<size_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return length;
  }
}

}  // namespace

void addField(CandleRows* rows, std::string_view text) {
  size_t length = text.size();
  // Lengths under 128 take a single byte; 300 takes two, 0xAC then 0x02.
  while (length >= 0x80) {
    rows->fields += static_cast<char>((length & 0x7F) | 0x80);
    length >>= 7;
  }
  rows->fields += static_cast<char>(length);
  rows->fields.append(text);
}

// The mark is the buffer size at this moment, so a row's fields must all be added before its
// endRow.
void endRow(CandleRows* rows) { rows->rowEnds.push_back(rows->fields.size()); }

void clearRows(CandleRows* rows) {
  rows->fields.clear();
  rows->rowEnds.clear();
}

size_t rowCount(const CandleRows& rows) { return rows.rowEnds.size(); }

size_t firstFields(const CandleRows& rows, size_t i, std::string_view* out, size_t max) {
  const std::string_view fields = rows.fields;
  size_t at = rowStart(rows, i);
  const size_t end = rows.rowEnds[i];
  size_t stored = 0;
  // Stops after max fields or at the row's end, whichever comes first; the views stay valid only
  // while rows.fields is not changed.
  while (stored < max && at < end) {
    const size_t length = readLength(fields, &at);
    out[stored++] = fields.substr(at, length);
    at += length;
  }
  return stored;
}

CandleRows candleRowsOf(const std::vector<std::vector<std::string>>& rows) {
  CandleRows out;
  for (const auto& row : rows) {
    for (const auto& field : row) addField(&out, field);
    endRow(&out);
  }
  return out;
}

std::vector<std::string> rowStrings(const CandleRows& rows, size_t i) {
  // Every field takes at least one length byte, so a row of k bytes holds at most k fields; the
  // vector is then cut to the fields actually found.
  std::vector<std::string_view> views(rows.rowEnds[i] - rowStart(rows, i));  // enough room
  views.resize(firstFields(rows, i, views.data(), views.size()));
  return std::vector<std::string>(views.begin(), views.end());
}

std::vector<std::vector<std::string>> allRowStrings(const CandleRows& rows) {
  std::vector<std::vector<std::string>> out;
  for (size_t i = 0; i < rowCount(rows); ++i) out.push_back(rowStrings(rows, i));
  return out;
}

}  // namespace corvane
