// A section of the page per ranked combination that gets one (the top and
// the bottom of the ranking: sectionCombos), reached by its anchor from the
// ranking and the heatmaps: its per-symbol table, and from the trades file
// the distribution of its trade ROIs, its exit reasons, its long and short
// trades apart and its equity curve with the drawdown.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "combo_figures.h"
#include "combo_trades.h"

namespace corvane {

struct SectionsInput {
  const Verdict* Figures = nullptr;
  std::vector<const ComboFigures*> Combos;  // of Figures->Ranked: sectionCombos
  // Their trades (one section of Trades per combination, in the same order,
  // sorted: sortSectionTrades); nullptr when no trades file was given.
  const ComboTrades* Trades = nullptr;
  // The anchor of a chart of the symbol's series for the combination, or ""
  // when there is none: the symbol's row links to it.
  std::function<std::string(const ComboKey&, const std::string& instId)> ChartAnchor;
  // One line of finished HTML linking the combination's charts (or saying
  // how to get them), "" for none.
  std::function<std::string(const ComboKey&)> ChartsLine;
};

// The anchor of the combination's section ("" when it has none), for the
// links of the ranking's rows and the heatmap cells.
std::string sectionAnchor(const std::vector<const ComboFigures*>& combos, const ComboKey& key);

// The sections, in the ranking's order; each names its rank (1 for the
// best of Ranked).
std::string comboSectionsHTML(const SectionsInput& in);

// Rows of the per-symbol table: the first kTopSymbolRows and the last
// kBottomSymbolRows of a longer list, the others counted in one line.
inline constexpr size_t kTopSymbolRows = 25;
inline constexpr size_t kBottomSymbolRows = 10;

extern const char* const kSectionsStyle;

}  // namespace corvane
