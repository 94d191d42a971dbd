// The axes of a series chart. See chart_axis.h.

#include "chart_axis.h"

#include <cmath>
#include <cstdio>

namespace corvane {

namespace {

// Times are milliseconds since the epoch. kYear is a flat 365 days, used only to size long steps.
constexpr int64_t kMinute = 60 * 1000;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;
constexpr int64_t kYear = 365 * kDay;
constexpr int kMaxTimeTicks = 8;

struct Civil {
  int64_t year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
};

// C++ division truncates toward zero, but this rounds down. So floorDiv(-1, kDay) is -1, and one
// ms before the epoch lands on 1969-12-31 23:59.
int64_t floorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The UTC calendar date and time of ms since the epoch (proleptic
// Gregorian calendar, days counted as in H. Hinnant's civil_from_days).
Civil civilOf(int64_t ms) {
  const int64_t days = floorDiv(ms, kDay);
  const int64_t inDay = ms - days * kDay;
  // The shift makes day counts start at 0000-03-01, so each era holds 400 years and February ends
  // the year. For ms 0: z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, giving 1970-01-01.
  const int64_t z = days + 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March, so values 10 and 11 are January and February of the next calendar
  // year; hence the +1 on the year.
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  c.hour = static_cast<int>(inDay / kHour);
  c.minute = static_cast<int>(inDay % kHour / kMinute);
  return c;
}

std::string twoDigits(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string monthDay(const Civil& c) { return twoDigits(c.month) + "-" + twoDigits(c.day); }
std::string hourMinute(const Civil& c) { return twoDigits(c.hour) + ":" + twoDigits(c.minute); }

// A step of 1 minute to 30 days, or for longer spans (a damaged archive's
// stamps) a whole number of 365-day years, 1, 2 or 5 times a power of ten:
// at most about kMaxTimeTicks ticks whatever the span.
int64_t timeStep(int64_t span) {
  static const int64_t steps[] = {kMinute,     5 * kMinute, 10 * kMinute, 15 * kMinute,
                                  30 * kMinute, kHour,      2 * kHour,    3 * kHour,
                                  6 * kHour,   12 * kHour,  kDay,         2 * kDay,
                                  5 * kDay,    7 * kDay,    14 * kDay,    30 * kDay,
                                  91 * kDay,   182 * kDay};
  // The first step giving fewer than kMaxTimeTicks whole steps wins. A 3-hour span gives 180, 36,
  // 18, 12, then 6 steps, so the step is 30 minutes.
  for (int64_t step : steps) {
    if (span / step < kMaxTimeTicks) return step;
  }
  // The bound keeps m * years * kYear below INT64_MAX, since m is at most 5.
  for (int64_t years = 1; years <= INT64_MAX / 10 / kYear; years *= 10) {
    for (int64_t m : {1, 2, 5}) {
      if (span / (m * years * kYear) < kMaxTimeTicks) return m * years * kYear;
    }
  }
  return INT64_MAX / 4;
}

}  // namespace

std::vector<double> roundTicks(double lo, double hi, int target) {
  if (!std::isfinite(lo) || !std::isfinite(hi) || !(hi > lo) || target < 1) return {lo};
  const double raw = (hi - lo) / target;
  // The step is 1, 2, 5 or 10 times the power of ten below raw, the first that reaches raw. lo 0,
  // hi 97 and target 5 give raw 19.4, step 20, and ticks 0, 20, 40, 60, 80.
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  double step = power;
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    step = m * power;
    if (step >= raw) break;
  }
  std::vector<double> out;
  for (double k = std::ceil(lo / step); k * step <= hi && out.size() < 64; k += 1) {
    out.push_back(k * step);
  }
  if (out.empty()) out.push_back(lo);
  return out;
}

std::string coord(double v) {
  if (!std::isfinite(v)) return "0";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  std::string s = buf;
  // Drops ".0" and shows a rounded negative zero, such as -0.04, as "0".
  if (s.size() >= 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  if (s == "-0") s = "0";
  return s;
}

std::vector<TimeTick> timeTicks(int64_t first, int64_t last) {
  std::vector<TimeTick> out;
  if (last < first) return out;
  const uint64_t span = static_cast<uint64_t>(last) - static_cast<uint64_t>(first);
  if (span > static_cast<uint64_t>(INT64_MAX / 2)) return out;
  // Far from either end of int64, so that rounding up to a step cannot wrap.
  if (first < INT64_MIN / 2 || last > INT64_MAX / 2) return out;
  const int64_t step = timeStep(static_cast<int64_t>(span));
  Civil previous;
  // The first tick is first rounded up to a multiple of step: with a 30-minute step, 00:10 becomes
  // 00:30.
  for (int64_t t = floorDiv(first + step - 1, step) * step; t <= last; t += step) {
    const Civil c = civilOf(t);
    std::string label;
    // Steps of 91 days or more label each tick with the full date, and daily steps give the year
    // only on the first tick. Shorter steps add the date on the first tick and whenever it
    // changes.
    if (step >= 91 * kDay) {
      label = std::to_string(c.year) + "-" + monthDay(c);
    } else if (step >= kDay) {
      label = out.empty() ? std::to_string(c.year) + "-" + monthDay(c) : monthDay(c);
    } else {
      const bool newDate = out.empty() || c.day != previous.day || c.month != previous.month ||
                           c.year != previous.year;
      label = newDate ? monthDay(c) + " " + hourMinute(c) : hourMinute(c);
    }
    out.push_back(TimeTick{t, std::move(label)});
    previous = c;
    // Stopping once t passes last - step ends the loop before t += step could run past last. The
    // size cap allows at most 17 ticks.
    if (t > last - step || out.size() > 2 * kMaxTimeTicks) break;
  }
  return out;
}

std::string utcMinute(int64_t ms) {
  const Civil c = civilOf(ms);
  return std::to_string(c.year) + "-" + monthDay(c) + " " + hourMinute(c);
}

}  // namespace corvane
