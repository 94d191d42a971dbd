// Run stamps ("2026-12-17T10:10:00+01:00", "2026-12-17T09:30:00Z") as
// instants: stamps written on hosts with different offsets are ordered by
// the moment they name, not by their text.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvane {

// The instant a run stamp names, in seconds since 1970-01-01T00:00:00Z and
// nanoseconds within the second.
struct StampInstant {
  int64_t Seconds = 0;
  int32_t Nanos = 0;
  auto operator<=>(const StampInstant&) const = default;
};

// Reads an RFC 3339 date and time with seconds, an optional fraction and an
// offset ("Z" or ±HH:MM). False for any other text.
bool stampInstant(std::string_view stamp, StampInstant* out);

// Earlier first: by instant, equal instants by text. A text that is not a
// run stamp comes before every stamp, and such texts in text order.
bool runStampLess(std::string_view a, std::string_view b);

// The order of runs, the latest last: by their earliest run stamp
// (runStampLess), runs of equal stamps by the name of their source (the
// directory or the files given). The history and the choice of the run
// shown in detail both follow it.
bool runOrderLess(std::string_view stampA, std::string_view sourceA, std::string_view stampB,
                  std::string_view sourceB);

}  // namespace corvane
