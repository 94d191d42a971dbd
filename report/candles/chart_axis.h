// The axes of a series chart: round price ticks, UTC time ticks labelled
// for the interval, and the compact number texts the chart's coordinates
// are written with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// About `target` round values (1, 2 or 5 times a power of ten apart) from
// lo to hi inclusive; {lo} when the range is empty or not finite.
std::vector<double> roundTicks(double lo, double hi, int target);

// A coordinate rounded to one decimal, without a trailing ".0": 12.34 ->
// "12.3", 7.96 -> "8", -0.04 -> "0".
std::string coord(double v);

struct TimeTick {
  int64_t Time = 0;  // ms since the epoch, UTC
  std::string Label;
};

// Ticks at round UTC times (multiples of a step of 1 minute to 30 days,
// or of a quarter, half year or years of 365 days for longer spans; at most
// about 8 whatever the span) from first to last. Steps below a day are
// labelled "HH:MM", with "MM-DD " ahead where the date changes (and on the
// first tick); steps of a day to a month "MM-DD", the first with its year;
// longer steps "YYYY-MM-DD".
std::vector<TimeTick> timeTicks(int64_t first, int64_t last);

// "YYYY-MM-DD HH:MM" in UTC.
std::string utcMinute(int64_t ms);

}  // namespace corvane
