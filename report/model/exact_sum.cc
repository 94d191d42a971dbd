// A floating-point sum that is the same in every order. See exact_sum.h.

#include "exact_sum.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace corvane {

void addTerm(ExactSum& s, double x) {
  // Each partial in turn, from the smallest: `hi` is the rounded sum and
  // `lo` its exact error (Knuth's two-sum, which needs no ordering of the
  // two, so no branch on their sizes); the errors that are not 0 stay.
  std::vector<double>& p = s.partials;
  const size_t n = p.size();
  size_t kept = 0;
  for (size_t i = 0; i < n; i++) {
    const double y = p[i];
    const double hi = x + y;
    const double yPart = hi - x;
    const double lo = (x - (hi - yPart)) + (y - yPart);
    p[kept] = lo;
    kept += lo != 0 ? 1 : 0;
    x = hi;
  }
  if (kept < n) {
    p[kept] = x;
    p.resize(kept + 1);
  } else {
    p.push_back(x);
  }
}

double sumValue(const ExactSum& s) {
  const std::vector<double>& p = s.partials;
  size_t n = p.size();
  if (n == 0) return 0;
  double hi = p[--n];
  double lo = 0;
  while (n > 0) {
    const double x = hi;
    const double y = p[--n];
    hi = x + y;
    lo = y - (hi - x);
    if (lo != 0) break;
  }
  // Round half to even on the exact value: when the remainder below `lo`
  // has the same sign as `lo`, the exact sum lies beyond the halfway point.
  if (n > 0 && ((lo < 0 && p[n - 1] < 0) || (lo > 0 && p[n - 1] > 0))) {
    const double y = lo * 2;
    const double x = hi + y;
    if (y == x - hi) hi = x;
  }
  return hi;
}

double medianOf(std::vector<double> values) {
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace corvane
