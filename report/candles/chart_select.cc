// Which series get a chart. See chart_select.h.

#include "chart_select.h"

#include <map>

#include "format.h"

namespace corvane {

namespace {

// A higher ROI wins for best and a lower one for worst. When the ROIs are equal the smaller name
// wins, e.g. at ROI 5 "ADA" beats "BTC", so ties don't depend on the order of the result lines.
bool betterSeries(double roi, const std::string& name, double bestROI, const std::string& best,
                  bool higher) {
  if (roi != bestROI) return higher ? roi > bestROI : roi < bestROI;
  return name < best;
}

void consider(ComboExtremes& e, const std::string& instId, double roi) {
  // The first series seen becomes both best and worst; the interval always comes from the
  // combination.
  if (!e.Found) {
    e.Found = true;
    e.Best = e.Worst = SeriesRef{instId, e.Combo.Interval};
    e.BestROI = e.WorstROI = roi;
    return;
  }
  if (betterSeries(roi, instId, e.BestROI, e.Best.InstID, true)) {
    e.Best = SeriesRef{instId, e.Combo.Interval};
    e.BestROI = roi;
  }
  if (betterSeries(roi, instId, e.WorstROI, e.Worst.InstID, false)) {
    e.Worst = SeriesRef{instId, e.Combo.Interval};
    e.WorstROI = roi;
  }
}

// Adds the series to the selection, or the reason to its chart when it is
// already there; false when the selection is full.
void addPick(ChartSelection& sel, std::map<SeriesRef, size_t>& index, const SeriesRef& series,
             const ComboKey* combo, PickReason why) {
  auto it = index.find(series);
  if (it == index.end()) {
    // When the selection is full a new series is only counted in Left, but a series already picked
    // still gets its reason added.
    if (sel.Picks.size() >= kMaxCharts) {
      sel.Left++;
      return;
    }
    it = index.emplace(series, sel.Picks.size()).first;
    sel.Picks.push_back(ChartPick{series, {}, combo == nullptr, {}});
  }
  ChartPick& p = sel.Picks[it->second];
  // A pick of all combinations keeps Combos empty here, and a combination already listed is not
  // added twice.
  if (combo != nullptr && !p.AllCombos) {
    bool listed = false;
    for (const ComboKey& k : p.Combos) listed = listed || k == *combo;
    if (!listed) p.Combos.push_back(*combo);
  }
  // Naming a series with -series several times leaves one "asked" reason.
  for (const PickReason& r : p.Why) {
    if (r.Asked && why.Asked) return;
  }
  p.Why.push_back(std::move(why));
}

// Two reasons are captioned together only when both are best (or both worst) for the same strategy
// and interval at exactly the same ROI, so they differ only in threshold.
bool sameGroup(const PickReason& a, const PickReason& b) {
  return !a.Asked && !b.Asked && a.Best == b.Best && a.Combo.Strategy == b.Combo.Strategy &&
         a.Combo.Interval == b.Combo.Interval && a.ROI == b.ROI;
}

}  // namespace

bool parseSeriesRef(std::string_view text, SeriesRef* out) {
  const size_t slash = text.rfind('/');
  // Splitting at the last '/' lets the instrument id contain '/', while "/1h" or "X/" is refused
  // with out left untouched.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) return false;
  out->InstID = std::string(text.substr(0, slash));
  out->Interval = std::string(text.substr(slash + 1));
  return true;
}

std::string pickCaption(const ChartPick& p) {
  std::string out;
  for (size_t i = 0; i < p.Why.size(); i++) {
    const PickReason& r = p.Why[i];
    // A reason already named within the previous group is skipped; grouping only joins adjacent
    // reasons.
    if (i > 0 && sameGroup(p.Why[i - 1], r)) continue;
    if (!out.empty()) out += "; ";
    if (r.Asked) {
      out += "asked for with -series";
      continue;
    }
    out += std::string(r.Best ? "best" : "worst") + " series of " + comboName(r.Combo);
    for (size_t j = i + 1; j < p.Why.size() && sameGroup(r, p.Why[j]); j++) {
      out += ", " + formatShortest(p.Why[j].Combo.Threshold);
    }
    out += " (" + formatSigned(r.ROI, 2) + "%)";
  }
  return out;
}

std::string comboName(const ComboKey& k) {
  return k.Strategy + " " + k.Interval + " " + formatShortest(k.Threshold);
}

void findComboExtremes(const Report& r, std::vector<ComboExtremes>* combos) {
  std::map<ComboKey, size_t> wanted;
  for (size_t i = 0; i < combos->size(); i++) wanted.emplace((*combos)[i].Combo, i);
  if (wanted.empty()) return;
  // The wanted combinations by their index in the model.
  std::vector<int64_t> slot(r.ComboKeys.size(), -1);
  for (size_t c = 0; c < r.ComboKeys.size(); c++) {
    auto it = wanted.find(*r.ComboKeys[c]);
    if (it != wanted.end()) slot[c] = static_cast<int64_t>(it->second);
  }
  for (const SeriesResult& s : r.SeriesResults) {
    // Result lines without a trade are never considered, so a combination that never traded keeps
    // Found false.
    if (s.Trades == 0 || slot[s.Combo] < 0) continue;
    consider((*combos)[static_cast<size_t>(slot[s.Combo])], *r.SymbolNames[s.Symbol], s.ROI);
  }
}

ChartSelection selectCharts(const std::vector<SeriesRef>& asked,
                            const std::vector<ComboExtremes>& combos) {
  ChartSelection sel;
  std::map<SeriesRef, size_t> index;
  // Series asked for are added first, so they take places before any extremes.
  for (const SeriesRef& s : asked) {
    PickReason why;
    why.Asked = true;
    addPick(sel, index, s, nullptr, why);
  }
  for (const ComboExtremes& e : combos) {
    if (!e.Found) continue;
    addPick(sel, index, e.Best, &e.Combo, PickReason{false, true, e.Combo, e.BestROI});
    // When a combination traded a single series, best and worst are that same series and only the
    // best reason is added.
    if (e.Worst == e.Best) continue;
    addPick(sel, index, e.Worst, &e.Combo, PickReason{false, false, e.Combo, e.WorstROI});
  }
  return sel;
}

}  // namespace corvane
