// The caps on an answer's (inflated) body and the text of a body refused
// for its size. The transport enforces them on a live answer, a replay and
// the report on an archived one, so the same answer meets the same limit
// wherever it is read.
#pragma once

#include <cstddef>

namespace corvane {

// The error of an answer whose body is larger than its cap allows.
inline constexpr char kBodyTooLarge[] = "response body too large";

// A larger candle answer fails the attempt with kBodyTooLarge and is retried
// like any other failure; a replay judges archived bodies by the same caps.
// The exchange sends about 30 KB of candles (300 rows); 4 MiB is ~130 times
// that, and decoding it stays within a 128 MiB pod.
inline constexpr size_t kCandleBodyCap = size_t{4} << 20;
// The exchange's instrument list is a few hundred KB; 8 MiB leaves it room
// to grow twentyfold. Decoding holds an answer several times over (the body,
// kept for the archive as well; the parser holds a text twice while reading
// it), so a larger cap would no longer keep every accepted answer within a
// 128 MiB pod. The reader also refuses more than kMaxInstruments elements.
inline constexpr size_t kInstrumentBodyCap = size_t{8} << 20;

}  // namespace corvane
