// Run stamps as instants. See run_stamp.h.

#include "run_stamp.h"

namespace corvane {

namespace {

// Reads exactly `digits` decimal digits at s[pos].
bool readDigits(std::string_view s, size_t pos, size_t digits, int* out) {
  // The bounds test comes first, so every index read below lies inside s. A field that runs past
  // the end or holds any non-digit gives false and leaves *out unchanged.
  if (pos + digits > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + digits; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The caller must pass m in 1..12. stampInstant tests the month before this is reached, because
  // its || chain stops at the first true test.
  return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian
// calendar (Howard Hinnant's days_from_civil).
int64_t daysFromCivil(int y, int m, int d) {
  // Shifts the year to start in March, so a leap day falls at its end. For the epoch's own date
  // this gives era 4, year of era 369, day of year 306 and day of era 135080. Then 4 × 146097 +
  // 135080 − 719468 gives 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

bool stampInstant(std::string_view s, StampInstant* out) {
  int year, month, day, hour, minute, second;
  // Reading the first four digits comes before the size test, and the size test comes before any
  // single-character index. So a text shorter than 19 characters is never read past its end. A
  // lowercase t is taken as well as T.
  if (!readDigits(s, 0, 4, &year) || s.size() < 19 || s[4] != '-' ||
      !readDigits(s, 5, 2, &month) || s[7] != '-' || !readDigits(s, 8, 2, &day) ||
      (s[10] != 'T' && s[10] != 't') || !readDigits(s, 11, 2, &hour) || s[13] != ':' ||
      !readDigits(s, 14, 2, &minute) || s[16] != ':' || !readDigits(s, 17, 2, &second)) {
    return false;
  }
  // A seconds value of 60 is let through for a leap second. The day is checked against the month's
  // own length, so a 29th of February passes only in a leap year.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return false;
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t digits = 0;
    for (pos++; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; pos++, digits++) {
      // Digits past the ninth are read over but dropped, and a shorter fraction is scaled up: .5
      // gives 5, then 500000000 nanoseconds.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
    }
    if (digits == 0) return false;
    for (; digits < 9; digits++) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!readDigits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !readDigits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return false;
    }
    offset = (s[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return false;
  }
  // Anything after the offset, such as a trailing space, refuses the stamp.
  if (pos != s.size()) return false;
  // The offset is subtracted from the local seconds. A stamp at 10:10 with +01:00 has offset 3600
  // and names 09:10 UTC.
  const int64_t local = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  *out = StampInstant{local - offset, nanos};
  return true;
}

bool runStampLess(std::string_view a, std::string_view b) {
  StampInstant ia, ib;
  const bool sa = stampInstant(a, &ia);
  const bool sb = stampInstant(b, &ib);
  if (sa != sb) return sb;  // a text that is no stamp first
  // When both stamps name one instant, or neither text is a stamp, the raw texts decide. This
  // keeps the order total, so two spellings of one moment still sort the same way every time.
  if (sa && ia != ib) return ia < ib;
  return a < b;
}

bool runOrderLess(std::string_view stampA, std::string_view sourceA, std::string_view stampB,
                  std::string_view sourceB) {
  // The texts are compared for equality here, not their instants. Two different texts naming one
  // instant go through runStampLess, which orders them by text, so the source name decides only
  // for identical stamp texts.
  if (stampA != stampB) return runStampLess(stampA, stampB);
  return sourceA < sourceB;
}

}  // namespace corvane
