// The rows of a candle answer's "data", held compactly.
//
// A row is a list of strings. Rather than one std::string per field (32
// bytes each, before their text), every field is written into one buffer as
// its length and then its bytes, and each row is remembered by where its
// fields end. A large answer of short fields thus takes about the size of its
// text, not ten times that. Rows are appended field by field; reading walks
// a row's fields from its start.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct CandleRows {
  // Each field: its byte length, 7 bits a byte, low bits first, the high bit
  // set on all but the last byte; then its bytes.
  std::string fields;
  // Where each row's fields end in `fields`; row i starts where row i - 1
  // ends (row 0 at 0). Fields added after the last end belong to the row
  // being built.
  std::vector<size_t> rowEnds;

  bool operator==(const CandleRows&) const = default;
};

// Appends one field to the row being built.
void addField(CandleRows* rows, std::string_view text);

// Ends the row being built (an empty row when no field was added).
void endRow(CandleRows* rows);

// Empties the list, keeping its buffers.
void clearRows(CandleRows* rows);

size_t rowCount(const CandleRows& rows);

// Stores views of the first fields of row i, at most max of them, in out;
// returns how many it stored. The views point into rows.fields.
size_t firstFields(const CandleRows& rows, size_t i, std::string_view* out, size_t max);

// Conversions from and to plain lists of strings, for tests and tools.
CandleRows candleRowsOf(const std::vector<std::vector<std::string>>& rows);
std::vector<std::string> rowStrings(const CandleRows& rows, size_t i);
std::vector<std::vector<std::string>> allRowStrings(const CandleRows& rows);

}  // namespace corvane
