// The verdict on the combinations of a run. See combo_figures.h.

#include "combo_figures.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>

#include "bootstrap.h"
#include "format.h"
#include "ranking.h"
#include "schema.h"

namespace corvane {

namespace {

uint64_t bitsOf(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

uint32_t addSaturated(uint32_t a, uint32_t b) { return a > UINT32_MAX - b ? UINT32_MAX : a + b; }

// The result lines of every combination, grouped: entry indexes ordered by
// combination, then symbol; `ranges[c]` the run of combination c.
struct LinesByCombo {
  std::vector<uint32_t> order;
  std::vector<std::pair<size_t, size_t>> ranges;
};

LinesByCombo groupLines(const Report& r) {
  // A counting sort by combination (lines keep their reading order), then
  // each combination's run by symbol, where reading order left it unsorted.
  LinesByCombo g;
  std::vector<size_t> starts(r.ComboKeys.size() + 1, 0);
  for (const SeriesResult& s : r.SeriesResults) starts[s.Combo + 1]++;
  for (size_t c = 1; c < starts.size(); c++) starts[c] += starts[c - 1];
  g.ranges.resize(r.ComboKeys.size());
  for (size_t c = 0; c < g.ranges.size(); c++) g.ranges[c] = {starts[c], starts[c + 1]};
  g.order.resize(r.SeriesResults.size());
  for (size_t i = 0; i < r.SeriesResults.size(); i++) {
    g.order[starts[r.SeriesResults[i].Combo]++] = static_cast<uint32_t>(i);
  }
  const auto bySymbol = [&](uint32_t a, uint32_t b) {
    return r.SeriesResults[a].Symbol < r.SeriesResults[b].Symbol;
  };
  for (const auto& [begin, end] : g.ranges) {
    const auto first = g.order.begin() + static_cast<std::ptrdiff_t>(begin);
    const auto last = g.order.begin() + static_cast<std::ptrdiff_t>(end);
    if (!std::is_sorted(first, last, bySymbol)) std::stable_sort(first, last, bySymbol);
  }
  return g;
}

// One combination's lines, one per symbol: a symbol that has several lines
// (files that mix runs) gets their sums and the largest drawdown.
std::vector<SeriesResult> symbolLines(const Report& r, const LinesByCombo& g, uint32_t combo) {
  std::vector<SeriesResult> out;
  for (size_t i = g.ranges[combo].first; i < g.ranges[combo].second; i++) {
    const SeriesResult& s = r.SeriesResults[g.order[i]];
    if (out.empty() || out.back().Symbol != s.Symbol) {
      out.push_back(s);
      continue;
    }
    SeriesResult& m = out.back();
    m.Trades = addSaturated(m.Trades, s.Trades);
    m.Wins = addSaturated(m.Wins, s.Wins);
    m.Losses = addSaturated(m.Losses, s.Losses);
    m.ROI += s.ROI;
    m.Hundredths += s.Hundredths;
    if (std::isnan(m.MaxDrawdownPct) || s.MaxDrawdownPct > m.MaxDrawdownPct) {
      m.MaxDrawdownPct = s.MaxDrawdownPct;
    }
  }
  return out;
}

// The trades of each line (nullptr: none), when the figures are drawn from
// the trades files; empty otherwise.
std::vector<const SeriesTrades*> tradesOfLines(const Report& r,
                                               const std::vector<SeriesResult>& lines,
                                               bool fromTrades) {
  std::vector<const SeriesTrades*> out;
  if (!fromTrades) return out;
  for (const SeriesResult& s : lines) out.push_back(seriesTradesOf(r, s));
  return out;
}

// Whether two lines hold the same trades: the same count and fingerprint.
bool sameTrades(const SeriesTrades* a, const SeriesTrades* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->Count == b->Count && a->Print == b->Print;
}

bool sameLines(const std::vector<SeriesResult>& a, const std::vector<SeriesResult>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].Symbol != b[i].Symbol || a[i].Trades != b[i].Trades || a[i].Wins != b[i].Wins ||
        a[i].Losses != b[i].Losses || bitsOf(a[i].ROI) != bitsOf(b[i].ROI) ||
        bitsOf(a[i].MaxDrawdownPct) != bitsOf(b[i].MaxDrawdownPct)) {
      return false;
    }
  }
  return true;
}

// A 64-bit fingerprint of a combination's lines (a multiply-xorshift mix of
// their fields' bits, a word at a time): combinations with equal
// fingerprints are compared line by line.
uint64_t linesFingerprint(const std::vector<SeriesResult>& lines,
                          const std::vector<const SeriesTrades*>& trades) {
  uint64_t h = 0xcbf29ce484222325ULL;
  const auto mix = [&](uint64_t v) {
    h = (h ^ v) * 0x9E3779B97F4A7C15ULL;
    h ^= h >> 32;
  };
  for (const SeriesResult& s : lines) {
    mix(s.Symbol);
    mix(s.Trades);
    mix(s.Wins);
    mix(s.Losses);
    mix(bitsOf(s.ROI));
    mix(bitsOf(s.MaxDrawdownPct));
  }
  for (const SeriesTrades* t : trades) mix(t == nullptr ? 0 : t->Print);
  return h;
}

std::string anchorPart(std::string_view s) {
  std::string out;
  for (const char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_';
    out += plain ? c : '_';
  }
  return out;
}

// A line's drawdown: with the trades files, that of its trades' running
// sum from 0 (unknown when they hold none of its trades); else the sweep's.
double lineDrawdown(const SeriesResult& s, const SeriesTrades* t, bool fromTrades) {
  if (!fromTrades) return s.MaxDrawdownPct;
  return t == nullptr ? kUnknown : t->Drawdown;
}

// The figures of a row from its lines (and, from the trades files, their
// trades: `trades` parallel to `lines`, or empty).
ComboFigures figuresOf(const std::vector<SeriesResult>& lines,
                       const std::vector<const SeriesTrades*>& trades, bool forPage) {
  ComboFigures f;
  const bool fromTrades = !trades.empty();
  ExactSum roi;
  ExactSum drawdown;
  int64_t drawdowns = 0;
  int64_t judgedTrades = 0;  // the win rate's denominator
  std::vector<double> symbolROIs;
  for (size_t i = 0; i < lines.size(); i++) {
    const SeriesResult& s = lines[i];
    const SeriesTrades* t = fromTrades ? trades[i] : nullptr;
    f.SymbolLines++;
    if (s.Trades == 0) continue;
    f.Trades += s.Trades;
    if (fromTrades) {
      const int64_t count = t == nullptr ? 0 : t->Count;
      f.Wins += t == nullptr ? 0 : t->Wins;
      f.Losses += t == nullptr ? 0 : t->Count - t->Wins;
      f.EndOfWindow += t == nullptr ? 0 : t->EndOfWindow;
      judgedTrades += count;
    } else {
      f.Wins += s.Wins;
      f.Losses += s.Losses;
      judgedTrades += s.Trades;
    }
    f.SymbolsWithTrades++;
    if (s.ROI > 0) f.SymbolsProfitable++;
    addTerm(roi, s.ROI);
    addToMean(f.Mean, s.Hundredths, s.Trades);
    if (!forPage) continue;  // the history needs the mean per trade alone
    symbolROIs.push_back(s.ROI);
    const double dd = lineDrawdown(s, t, fromTrades);
    if (!std::isnan(dd)) {
      addTerm(drawdown, dd);
      drawdowns++;
      if (std::isnan(f.WorstMaxDrawdown) || dd > f.WorstMaxDrawdown) f.WorstMaxDrawdown = dd;
    }
  }
  f.TradesInFiles = fromTrades ? judgedTrades : 0;
  f.ROI = sumValue(roi);
  if (f.Trades > 0) {
    f.MeanTradeROI = f.ROI / static_cast<double>(f.Trades);
    if (judgedTrades > 0) {
      f.WinRate = static_cast<double>(f.Wins) / static_cast<double>(judgedTrades);
    }
    if (forPage) {
      f.WorstSymbolROI = *std::min_element(symbolROIs.begin(), symbolROIs.end());
      f.MedianSymbolROI = medianOf(std::move(symbolROIs));
    }
  }
  if (drawdowns > 0) f.MeanMaxDrawdown = sumValue(drawdown) / static_cast<double>(drawdowns);
  f.TooFew = f.Trades < kMinTradesToJudge || f.SymbolsWithTrades < kMinSymbolsToJudge;
  return f;
}

void addSymbolRows(const Report& r, const std::vector<SeriesResult>& lines, bool fromTrades,
                   ComboFigures& f) {
  f.Symbols.clear();
  for (const SeriesResult& s : lines) {
    const SeriesTrades* t = fromTrades ? seriesTradesOf(r, s) : nullptr;
    SymbolRow row{*r.SymbolNames[s.Symbol], s.Trades, s.Wins, s.Losses, s.ROI,
                  lineDrawdown(s, t, fromTrades)};
    if (fromTrades) {
      row.Trades = t == nullptr ? 0 : t->Count;
      row.Wins = t == nullptr ? 0 : t->Wins;
      row.Losses = row.Trades - row.Wins;
      if (t == nullptr) row.Trades = s.Trades;
    }
    f.Symbols.push_back(std::move(row));
  }
  std::sort(f.Symbols.begin(), f.Symbols.end(), [](const SymbolRow& a, const SymbolRow& b) {
    return a.ROI != b.ROI ? a.ROI > b.ROI : a.InstID < b.InstID;
  });
}

void nameRow(ComboFigures& f, std::set<std::string>& anchors) {
  std::sort(f.Thresholds.begin(), f.Thresholds.end());
  f.Key.Threshold = f.Thresholds.front();
  f.Name = rowName(f);
  const std::string anchor = "combo-" + anchorPart(f.Key.Strategy) + "-" +
                             anchorPart(f.Key.Interval) + "-" + formatShortest(f.Key.Threshold);
  f.Anchor = anchor;
  for (int n = 2; !anchors.insert(f.Anchor).second; n++) f.Anchor = anchor + "-" + std::to_string(n);
}

// Whether a ranks above b: rows that can be judged first, then by mean trade
// ROI (exactly: equal means tie), then in grid order.
bool rankedAbove(const ComboFigures& a, const ComboFigures& b) {
  if (a.TooFew != b.TooFew) return !a.TooFew;
  const int byMean = compareNetMeans(a.Mean, b.Mean);
  if (byMean != 0) return byMean > 0;
  return comboGridLess(a.Key, b.Key);
}

// The symbols with trades of a row, for the bootstrap, in byte order of
// their names: the draws then do not depend on the order in which the
// symbols were first read (the order of the files).
std::vector<SymbolSample> samplesByName(const Report& r, const std::vector<SeriesResult>& lines) {
  std::vector<const SeriesResult*> traded;
  for (const SeriesResult& s : lines) {
    if (s.Trades > 0) traded.push_back(&s);
  }
  std::sort(traded.begin(), traded.end(), [&r](const SeriesResult* a, const SeriesResult* b) {
    return *r.SymbolNames[a->Symbol] < *r.SymbolNames[b->Symbol];
  });
  std::vector<SymbolSample> samples;
  for (const SeriesResult* s : traded) samples.push_back(SymbolSample{s->ROI, s->Trades});
  return samples;
}

}  // namespace

Verdict rankCombinations(const Report& r, bool forPage) {
  Verdict v;
  v.FeePct = r.Cost.FeePctPerSide;
  v.HasFee = r.Cost.Set;
  v.CostPerTrade = r.Cost.PerTrade;
  v.CostUnits = costUnits(r.Cost);
  v.Windows = intervalWindows(r);
  v.HasTradesFile = hasTradesFile(r);
  const bool fromTrades = v.HasTradesFile;
  const LinesByCombo g = groupLines(r);
  // Combinations of one strategy and interval with the same lines are one
  // row: they are met in grid order, so each row's first threshold is its
  // lowest, and a candidate is compared with the rows of its fingerprint.
  std::vector<uint32_t> combos(r.ComboKeys.size());
  for (size_t i = 0; i < combos.size(); i++) combos[i] = static_cast<uint32_t>(i);
  std::sort(combos.begin(), combos.end(), [&](uint32_t a, uint32_t b) {
    return comboGridLess(*r.ComboKeys[a], *r.ComboKeys[b]);
  });
  struct RowSeed {
    uint64_t Fingerprint;
    uint32_t FirstCombo;
    size_t Row;
  };
  std::vector<ComboFigures> rows;
  rows.reserve(combos.size());
  std::vector<RowSeed> seeds;  // of the current strategy and interval
  for (const uint32_t c : combos) {
    const ComboKey& key = *r.ComboKeys[c];
    if (!rows.empty() &&
        (rows.back().Key.Strategy != key.Strategy || rows.back().Key.Interval != key.Interval)) {
      seeds.clear();
    }
    const std::vector<SeriesResult> lines = symbolLines(r, g, c);
    const std::vector<const SeriesTrades*> trades = tradesOfLines(r, lines, fromTrades);
    const uint64_t fp = linesFingerprint(lines, trades);
    bool merged = false;
    for (const RowSeed& s : seeds) {
      if (s.Fingerprint != fp) continue;
      const std::vector<SeriesResult> seedLines = symbolLines(r, g, s.FirstCombo);
      if (sameLines(lines, seedLines) &&
          std::equal(trades.begin(), trades.end(),
                     tradesOfLines(r, seedLines, fromTrades).begin(), sameTrades)) {
        rows[s.Row].Thresholds.push_back(key.Threshold);
        merged = true;
        break;
      }
    }
    if (merged) continue;
    ComboFigures f = figuresOf(lines, trades, forPage);
    f.Key = key;
    f.Combo = c;
    f.Thresholds = {key.Threshold};
    seeds.push_back(RowSeed{fp, c, rows.size()});
    rows.push_back(std::move(f));
  }
  // The rows without a trade leave, in place (rows may be many: no copy).
  const auto idle = std::remove_if(rows.begin(), rows.end(),
                                   [](const ComboFigures& f) { return f.Trades == 0; });
  v.WithoutTrades = rows.end() - idle;
  rows.erase(idle, rows.end());
  v.Ranked = std::move(rows);
  std::sort(v.Ranked.begin(), v.Ranked.end(), rankedAbove);
  v.Compared = static_cast<int64_t>(v.Ranked.size());
  if (!forPage) return v;
  // Names for the rows the page shows; symbol rows for those with a section.
  std::set<std::string> anchors;
  for (size_t i = 0; i < v.Ranked.size() && i < kShownRankedRows; i++) {
    nameRow(v.Ranked[i], anchors);
  }
  for (const ComboFigures* f : sectionCombos(v)) {
    ComboFigures& row = v.Ranked[static_cast<size_t>(f - v.Ranked.data())];
    if (row.Name.empty()) nameRow(row, anchors);
    addSymbolRows(r, symbolLines(r, g, row.Combo), fromTrades, row);
  }
  return v;
}

std::string rowName(const ComboFigures& f) {
  std::vector<double> thresholds = f.Thresholds;
  std::sort(thresholds.begin(), thresholds.end());
  std::string name = f.Key.Strategy + " " + f.Key.Interval + " ";
  for (size_t i = 0; i < thresholds.size(); i++) {
    name += (i > 0 ? " = " : "") + formatShortest(thresholds[i]);
  }
  return name;
}

std::vector<const ComboFigures*> sectionCombos(const Verdict& v) {
  std::vector<const ComboFigures*> out;
  const size_t n = v.Ranked.size();
  for (size_t i = 0; i < n && i < kSectionsTop; i++) out.push_back(&v.Ranked[i]);
  // The bottom: the last of the rows that can be judged (or of all rows
  // when none can be).
  size_t judged = 0;
  while (judged < n && !v.Ranked[judged].TooFew) judged++;
  const size_t end = judged > 0 ? judged : n;
  for (size_t i = end > kSectionsBottom ? end - kSectionsBottom : 0; i < end; i++) {
    if (i >= kSectionsTop) out.push_back(&v.Ranked[i]);
  }
  return out;
}

int bootstrapResamples(int64_t symbolsToDraw) {
  if (symbolsToDraw * kBootstrapResamples <= kMaxBootstrapDraws) return kBootstrapResamples;
  return static_cast<int>(std::max<int64_t>(100, kMaxBootstrapDraws / symbolsToDraw));
}

bool hasTradesFile(const Report& r) {
  for (const InputFile& f : r.Files) {
    if (f.IsTrades) return true;
  }
  return false;
}

void completeVerdict(Verdict& v, const Report& r, size_t rows) {
  v.HasTradesFile = hasTradesFile(r);
  for (ComboFigures& f : v.Ranked) {
    if (!v.HasTradesFile) {
      f.ProfitFactorNote = "no trades file";
      continue;
    }
    auto it = r.ComboTrades.find(f.Key);
    if (it == r.ComboTrades.end()) {
      f.ProfitFactorNote = "none of its trades in the trades files";
      continue;
    }
    const ComboTradeTally& t = it->second;
    f.MedianTradeROI = medianOf(t.ROIs);
    const double losses = -sumValue(t.Losses);
    if (losses > 0) {
      f.ProfitFactor = sumValue(t.Gains) / losses;
    } else {
      f.ProfitFactorNote = "no losing trade";
    }
  }
  std::vector<ComboFigures*> sure;
  for (size_t i = 0; i < v.Ranked.size() && i < rows; i++) sure.push_back(&v.Ranked[i]);
  for (const ComboFigures* f : sectionCombos(v)) {
    if (static_cast<size_t>(f - v.Ranked.data()) >= rows) sure.push_back(&v.Ranked[f - v.Ranked.data()]);
  }
  int64_t symbols = 0;
  for (const ComboFigures* f : sure) symbols += f->SymbolsWithTrades;
  v.Resamples = bootstrapResamples(symbols);
  const LinesByCombo g = sure.empty() ? LinesByCombo{} : groupLines(r);
  for (ComboFigures* f : sure) {
    const std::vector<SymbolSample> samples = samplesByName(r, symbolLines(r, g, f->Combo));
    const Interval90 ci = bootstrapMeanTradeROI(samples, kBootstrapSeed ^ fnv1a64(f->Name), v.Resamples);
    f->CILow = ci.Low;
    f->CIHigh = ci.High;
  }
}

int64_t intervalMinutes(std::string_view label) {
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(label.data(), label.data() + label.size(), n);
  if (ec != std::errc() || n <= 0 || n > 1'000'000 || end + 1 != label.data() + label.size()) {
    return 0;
  }
  switch (*end) {
    case 'm': return n;
    case 'h': case 'H': return n * 60;
    case 'd': case 'D': return n * 1440;
    case 'w': case 'W': return n * 10080;
    default: return 0;
  }
}

std::vector<IntervalWindow> intervalWindows(const Report& r) {
  std::vector<IntervalWindow> out;
  for (const auto& [interval, counts] : r.CandleCounts) {
    IntervalWindow w{interval, 0, 0};
    int64_t most = -1;
    for (const auto& [candles, lines] : counts) {
      if (lines >= most) {
        most = lines;
        w.Candles = candles;
      }
    }
    const int64_t minutes = intervalMinutes(interval);
    w.Minutes = minutes > 0 && w.Candles < INT64_MAX / minutes ? w.Candles * minutes : 0;
    out.push_back(std::move(w));
  }
  std::stable_sort(out.begin(), out.end(), [](const IntervalWindow& a, const IntervalWindow& b) {
    return comboGridLess(ComboKey{"", a.Interval, 0}, ComboKey{"", b.Interval, 0});
  });
  return out;
}

}  // namespace corvane
