// A sum of doubles that does not depend on the order of its terms, and the
// median of a list of them.
#pragma once

#include <vector>

namespace corvane {

// A floating-point sum that is exact until the final rounding, and so the
// same whatever the order of the terms (Shewchuk's partials, as in Python's
// math.fsum). Terms must be finite.
struct ExactSum {
  std::vector<double> partials;
};
void addTerm(ExactSum& s, double x);
// The sum of all terms, correctly rounded to a double.
double sumValue(const ExactSum& s);

// The median of the values (the mean of the middle two for an even count),
// NaN for none.
double medianOf(std::vector<double> values);

}  // namespace corvane
