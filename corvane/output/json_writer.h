// Byte-exact JSON text primitives used by the output records: strings with
// HTML-safe escaping and invalid UTF-8 replaced, integers, and floats in
// their shortest round-trip form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// Appends s as a quoted JSON string.
void appendJSONString(std::string* out, std::string_view s);

// Appends v in plain decimal.
void appendJSONInt(std::string* out, int64_t v);

// Appends v with the fewest digits that read back as v; returns false and
// appends nothing when v is NaN or infinite.
bool appendJSONNumber(std::string* out, double v);

}  // namespace corvane
