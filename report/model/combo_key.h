// A strategy, interval and threshold: one cell of the heatmaps, one
// combination of the sweep.
#pragma once

#include <compare>
#include <string>

namespace corvane {

struct ComboKey {
  std::string Strategy;
  std::string Interval;
  double Threshold = 0;
  auto operator<=>(const ComboKey&) const = default;
};

}  // namespace corvane
