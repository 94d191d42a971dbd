// A strategy, interval and threshold: one cell of the heatmaps, one
// combination of the sweep.
#pragma once

#include <compare>
#include <string>
#include <string_view>

namespace corvane {

struct ComboKey {
  std::string Strategy;
  std::string Interval;
  double Threshold = 0;
  auto operator<=>(const ComboKey&) const = default;
};

// A combination as a line names it, to look one up without copying its
// names.
struct ComboKeyView {
  std::string_view Strategy;
  std::string_view Interval;
  double Threshold = 0;
};

// The order of ComboKey (strategy, interval, threshold), between keys and
// views alike: a map ordered by it is searched with either.
struct ComboKeyOrder {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    const std::string_view aStrategy = a.Strategy;
    const std::string_view bStrategy = b.Strategy;
    if (aStrategy != bStrategy) return aStrategy < bStrategy;
    const std::string_view aInterval = a.Interval;
    const std::string_view bInterval = b.Interval;
    if (aInterval != bInterval) return aInterval < bInterval;
    return a.Threshold < b.Threshold;
  }
};

}  // namespace corvane
