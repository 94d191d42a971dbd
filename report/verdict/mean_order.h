// The comparisons of means the verdict makes, in one place: whether one
// mean is at least, or below, another.
#pragma once

namespace corvane {

inline bool meanAtLeast(double a, double b) { return a >= b; }
inline bool meanBelow(double a, double b) { return a < b; }

}  // namespace corvane
