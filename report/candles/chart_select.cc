// Which series get a chart. See chart_select.h.

#include "chart_select.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "format.h"
#include "line_reader.h"
#include "record_lines.h"

namespace corvane {

namespace {

bool betterSeries(double roi, const std::string& name, double bestROI, const std::string& best,
                  bool higher) {
  if (roi != bestROI) return higher ? roi > bestROI : roi < bestROI;
  return name < best;
}

void consider(ComboExtremes& e, const ResultLine& line) {
  SeriesRef ref{line.InstID, line.Interval};
  if (!e.Found) {
    e.Found = true;
    e.Best = e.Worst = ref;
    e.BestROI = e.WorstROI = line.RealizedROI;
    return;
  }
  if (betterSeries(line.RealizedROI, line.InstID, e.BestROI, e.Best.InstID, true)) {
    e.Best = ref;
    e.BestROI = line.RealizedROI;
  }
  if (betterSeries(line.RealizedROI, line.InstID, e.WorstROI, e.Worst.InstID, false)) {
    e.Worst = ref;
    e.WorstROI = line.RealizedROI;
  }
}

// Adds the series to the selection, or the reason to its chart when it is
// already there; false when the selection is full.
void addPick(ChartSelection& sel, std::map<SeriesRef, size_t>& index, const SeriesRef& series,
             const ComboKey* combo, PickReason why) {
  auto it = index.find(series);
  if (it == index.end()) {
    if (sel.Picks.size() >= kMaxCharts) {
      sel.Left++;
      return;
    }
    it = index.emplace(series, sel.Picks.size()).first;
    sel.Picks.push_back(ChartPick{series, {}, combo == nullptr, {}});
  }
  ChartPick& p = sel.Picks[it->second];
  if (combo != nullptr && !p.AllCombos) {
    bool listed = false;
    for (const ComboKey& k : p.Combos) listed = listed || k == *combo;
    if (!listed) p.Combos.push_back(*combo);
  }
  for (const PickReason& r : p.Why) {
    if (r.Asked && why.Asked) return;
  }
  p.Why.push_back(std::move(why));
}

bool sameGroup(const PickReason& a, const PickReason& b) {
  return !a.Asked && !b.Asked && a.Best == b.Best && a.Combo.Strategy == b.Combo.Strategy &&
         a.Combo.Interval == b.Combo.Interval && a.ROI == b.ROI;
}

}  // namespace

bool parseSeriesRef(std::string_view text, SeriesRef* out) {
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) return false;
  out->InstID = std::string(text.substr(0, slash));
  out->Interval = std::string(text.substr(slash + 1));
  return true;
}

std::string pickCaption(const ChartPick& p) {
  std::string out;
  for (size_t i = 0; i < p.Why.size(); i++) {
    const PickReason& r = p.Why[i];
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

std::string findComboExtremes(const std::vector<std::string>& resultsFiles,
                              std::vector<ComboExtremes>* combos) {
  std::map<ComboKey, size_t> wanted;
  for (size_t i = 0; i < combos->size(); i++) wanted.emplace((*combos)[i].Combo, i);
  if (wanted.empty()) return "";
  ResultLine line;
  ComboKey key;
  for (const std::string& path : resultsFiles) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "read " + path + ": " + std::strerror(errno);
    std::string err = readLines(fd, [&](std::string_view text, bool overlong) {
      if (overlong || !parseResultLine(text, &line).empty() || line.IsError || line.Trades <= 0) {
        return;
      }
      key.Strategy = line.Strategy;
      key.Interval = line.Interval;
      key.Threshold = line.Threshold;
      auto it = wanted.find(key);
      if (it != wanted.end()) consider((*combos)[it->second], line);
    });
    ::close(fd);
    if (!err.empty()) return "read " + path + ": " + err;
  }
  return "";
}

ChartSelection selectCharts(const std::vector<SeriesRef>& asked,
                            const std::vector<ComboExtremes>& combos) {
  ChartSelection sel;
  std::map<SeriesRef, size_t> index;
  for (const SeriesRef& s : asked) {
    PickReason why;
    why.Asked = true;
    addPick(sel, index, s, nullptr, why);
  }
  for (const ComboExtremes& e : combos) {
    if (!e.Found) continue;
    addPick(sel, index, e.Best, &e.Combo, PickReason{false, true, e.Combo, e.BestROI});
    if (e.Worst == e.Best) continue;
    addPick(sel, index, e.Worst, &e.Combo, PickReason{false, false, e.Combo, e.WorstROI});
  }
  return sel;
}

}  // namespace corvane
