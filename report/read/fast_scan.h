// A fast reader of result and trade lines in the exact shape the sweep
// writes them: the members in their fixed order, strings without escapes,
// numbers in plain JSON form. It accepts nothing that the general JSON
// reader would read differently; any other line (an escape, another order,
// an error line, a malformed line) is left to the general reader.
#pragma once

#include <string_view>

#include "record_lines.h"

namespace corvane {

// True when `line` has the sweep's own shape, with `out` filled exactly as
// parseResultLine would fill it; false when the general reader must decide.
bool scanResultLine(std::string_view line, ResultLine* out);
// The same for a trade line and parseTradeLine. On false, `out` may be
// partly written.
bool scanTradeLine(std::string_view line, TradeLine* out);

}  // namespace corvane
