// The page's figures as JSON. See figures_json.h.

#include "figures_json.h"

#include <cmath>

#include "json_writer.h"

namespace corvane {

namespace {

// Appends "name": (after a comma unless first).
struct Obj {
  // The buffer that every call appends to. The object's text is well formed only when the
  // constructor, then keys with one value each, then close run in that order on this same buffer.
  std::string* out;
  // Cleared by the first key(), so a comma goes before every key but the first: keys a then b give
  // {"a":…,"b":…}.
  bool first = true;
  explicit Obj(std::string* o) : out(o) { *out += '{'; }
  // Writes only the name and the colon. A caller that uses key() directly must append exactly one
  // JSON value next, as the arrays and nested objects below do.
  void key(std::string_view name) {
    if (!first) *out += ',';
    first = false;
    appendJSONString(out, name);
    *out += ':';
  }
  // When appendJSONNumber returns false, the text null is written instead, so the key is still
  // followed by a value.
  void num(std::string_view name, double v) {
    key(name);
    if (!appendJSONNumber(out, v)) *out += "null";
  }
  void count(std::string_view name, int64_t v) {
    key(name);
    appendJSONInt(out, v);
  }
  void str(std::string_view name, std::string_view v) {
    key(name);
    appendJSONString(out, v);
  }
  void flag(std::string_view name, bool v) {
    key(name);
    *out += v ? "true" : "false";
  }
  void close() { *out += '}'; }
};

// Uses the same null rule as Obj::num, for values inside arrays, where no key goes first.
void numberOrNull(std::string* out, double v) {
  if (!appendJSONNumber(out, v)) *out += "null";
}

// One ranking row. `place` is 1-based, since latest passes i + 1.
void rankingRow(std::string* out, const ComboFigures& f, size_t place) {
  Obj o(out);
  o.count("rank", static_cast<int64_t>(place));
  o.str("combination", f.Name);
  o.str("strategy", f.Key.Strategy);
  o.str("interval", f.Key.Interval);
  o.key("thresholds");
  *out += '[';
  for (size_t i = 0; i < f.Thresholds.size(); ++i) {
    if (i > 0) *out += ',';
    numberOrNull(out, f.Thresholds[i]);
  }
  *out += ']';
  o.flag("judged", !f.TooFew);
  o.count("trades", f.Trades);
  o.count("symbols_traded", f.SymbolsWithTrades);
  o.count("symbols_profitable", f.SymbolsProfitable);
  o.num("mean_per_trade", f.MeanTradeROI);
  o.key("interval_90");
  // The interval is null when its low end is NaN or the combination has no trades. A NaN high end
  // alone still gives an array, with null as its second element through numberOrNull.
  if (std::isnan(f.CILow) || f.Trades == 0) {
    *out += "null";
  } else {
    *out += '[';
    numberOrNull(out, f.CILow);
    *out += ',';
    numberOrNull(out, f.CIHigh);
    *out += ']';
  }
  o.num("first_half_mean", f.FirstHalfMean);
  o.num("second_half_mean", f.SecondHalfMean);
  o.num("median_trade", f.MedianTradeROI);
  o.num("median_symbol", f.MedianSymbolROI);
  o.num("worst_symbol", f.WorstSymbolROI);
  o.num("drawdown_mean", f.MeanMaxDrawdown);
  o.num("drawdown_worst", f.WorstMaxDrawdown);
  o.num("win_rate", f.WinRate);
  o.num("profit_factor", f.ProfitFactor);
  o.close();
}

// in.Ranking, in.Latest and in.Held must all be non-null, because each is dereferenced without a
// check.
void latest(std::string* out, const FiguresInput& in) {
  const Verdict& v = *in.Ranking;
  Obj o(out);
  o.str("run", in.Latest->EarliestRunAt);
  o.key("fee_pct");
  if (v.HasFee) {
    numberOrNull(out, v.FeePct);
  } else {
    *out += "null";
  }
  o.count("compared", v.Compared);
  o.key("ranking");
  *out += '[';
  // At most kShownRankedRows rows are written, the first ones in Ranked's order. The compared
  // count above comes from v.Compared, not from the number of rows written.
  for (size_t i = 0; i < v.Ranked.size() && i < kShownRankedRows; ++i) {
    if (i > 0) *out += ',';
    rankingRow(out, v.Ranked[i], i + 1);
  }
  *out += ']';
  const OutOfSample& h = *in.Held;
  o.key("halves");
  {
    // A nested Obj has its own first flag, so its brace follows the outer key's colon and its
    // first key gets no comma.
    Obj halves(out);
    halves.num("rho", h.Halves.Rho);
    halves.count("rows", h.Halves.Rows);
    halves.close();
  }
  o.key("pbo");
  {
    const OverfitFigures& f = h.Overfit;
    Obj pbo(out);
    // PBO is written only when it was computed over at least one split. Otherwise NAN goes to num,
    // the same path as any figure that does not exist.
    pbo.num("value", f.Computed && f.Splits > 0 ? f.PBO : NAN);
    pbo.count("rows", h.JudgedRows);
    pbo.count("splits", f.Splits);
    pbo.num("pick_oos_median", f.PickOOSMedian);
    pbo.num("typical_oos_median", f.TypicalOOSMedian);
    pbo.key("lambdas");
    *out += '[';
    for (size_t i = 0; i < f.Lambdas.size(); ++i) {
      if (i > 0) *out += ',';
      numberOrNull(out, f.Lambdas[i]);
    }
    *out += ']';
    pbo.count("unplaced_trades", h.Unplaced);
    pbo.close();
  }
  o.close();
}

void walkPair(std::string* out, const WalkPair& p) {
  Obj o(out);
  o.str("picked_run", p.PickedRun);
  o.str("next_run", p.NextRun);
  o.key("pick");
  // An empty pick name is written as null rather than as an empty string.
  if (p.PickName.empty()) {
    *out += "null";
  } else {
    appendJSONString(out, p.PickName);
  }
  o.count("pick_trades", p.PickFigures.Trades);
  o.num("pick_mean", p.PickFigures.Mean);
  o.count("pick_symbols_profitable", p.PickFigures.SymbolsProfitable);
  o.count("pick_symbols_traded", p.PickFigures.SymbolsTraded);
  o.count("top5_trades", p.Top5.Trades);
  o.num("top5_mean", p.Top5.Mean);
  o.count("pool_trades", p.Pool.Trades);
  o.num("pool_mean", p.Pool.Mean);
  o.key("note");
  if (p.Note.empty()) {
    *out += "null";
  } else {
    appendJSONString(out, p.Note);
  }
  o.close();
}

void intervalOrNull(std::string* out, double low, double high) {
  // Only the low end decides null. A finite low with a NaN high becomes [low,null].
  if (std::isnan(low)) {
    *out += "null";
    return;
  }
  *out += '[';
  numberOrNull(out, low);
  *out += ',';
  numberOrNull(out, high);
  *out += ']';
}

// An empty string stands for no value and is written as null.
void stringOrNull(std::string* out, const std::string& s) {
  if (s.empty()) {
    *out += "null";
  } else {
    appendJSONString(out, s);
  }
}

void verdictJSON(std::string* out, const PageVerdict& v) {
  Obj o(out);
  o.str("word", v.Word);
  o.str("reason", v.Reason);
  o.key("pick");
  stringOrNull(out, v.Pick);
  o.count("judged_rows", v.JudgedRows);
  o.num("mean", v.Mean);
  o.key("interval");
  intervalOrNull(out, v.Low, v.High);
  o.num("chance", v.Chance);
  o.num("pbo", v.PBO);
  o.key("track");
  // HasTrack alone decides whether the track object or null is written, whatever the track figures
  // hold.
  if (!v.HasTrack) {
    *out += "null";
  } else {
    Obj t(out);
    t.count("runs", v.Track.Runs);
    t.count("trades", v.Track.Trades);
    t.num("mean", v.Track.Mean);
    t.key("interval");
    intervalOrNull(out, v.Track.Low, v.Track.High);
    t.num("pool_mean", v.Track.PoolMean);
    t.flag("confirmed", v.TrackConfirmed);
    t.close();
  }
  o.close();
}

void trackPair(std::string* out, const TrackPair& p) {
  Obj o(out);
  o.str("picked_run", p.PickedRun);
  o.str("next_run", p.NextRun);
  o.key("pick");
  stringOrNull(out, p.Pick);
  o.num("in_sample_mean", p.InSampleMean);
  o.count("trades", p.Trades);
  o.num("mean", p.Mean);
  o.key("interval");
  intervalOrNull(out, p.Low, p.High);
  o.count("pool_trades", p.PoolTrades);
  o.num("pool_mean", p.PoolMean);
  o.num("market", p.Market);
  o.num("cumulative_pick", p.CumulativePick);
  o.num("cumulative_pool", p.CumulativePool);
  o.key("note");
  stringOrNull(out, p.Note);
  o.close();
}

void trackJSON(std::string* out, const TrackRecord& t) {
  Obj o(out);
  o.key("pairs");
  *out += '[';
  // Pairs are written in the reverse of their stored order. The comma test compares against rbegin
  // because the loop runs on reverse iterators.
  for (auto it = t.Pairs.rbegin(); it != t.Pairs.rend(); ++it) {
    if (it != t.Pairs.rbegin()) *out += ',';
    trackPair(out, *it);
  }
  *out += ']';
  o.key("pooled");
  const TrackPooled& p = t.Pooled;
  // The pooled object is opened right after its key and closed before the outer close, so its
  // brace nests inside the outer object.
  Obj pooled(out);
  pooled.count("runs", p.Runs);
  pooled.count("trades", p.Trades);
  pooled.count("units", p.Units);
  pooled.num("mean", p.Mean);
  pooled.key("interval");
  intervalOrNull(out, p.Low, p.High);
  pooled.num("in_sample_mean", p.InSampleMean);
  pooled.count("pool_trades", p.PoolTrades);
  pooled.num("pool_mean", p.PoolMean);
  pooled.num("market", p.Market);
  pooled.close();
  o.close();
}

void runPoint(std::string* out, const RunPoint& r) {
  Obj o(out);
  o.str("label", r.Label);
  o.str("source", r.Source);
  o.count("symbols", r.Symbols);
  o.count("series", r.Series);
  o.count("failed_series", r.FailedSeries);
  o.count("result_lines", r.ResultLines);
  o.count("trades", r.Trades);
  o.count("wins", r.Wins);
  o.num("roi_sum", r.ROI);
  o.num("mean_roi_per_line", r.MeanROI);
  o.key("incomplete");
  if (r.Incomplete.empty()) {
    *out += "null";
  } else {
    appendJSONString(out, r.Incomplete);
  }
  o.close();
}

}  // namespace

// Keys are written in a fixed order, and each key appears whether or not its input exists, so the
// same inputs give the same bytes.
std::string figuresJSON(const FiguresInput& in) {
  std::string out;
  Obj o(&out);
  o.key("verdict");
  if (in.Judged == nullptr) {
    out += "null";
  } else {
    verdictJSON(&out, *in.Judged);
  }
  o.key("latest");
  latest(&out, in);
  o.key("walk_forward");
  // With no walk-forward, both keys are still written, as an empty list and null, so the document
  // has the same set of keys either way.
  if (in.Walk == nullptr) {
    out += "[]";
    o.key("walk_forward_overall");
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < in.Walk->Pairs.size(); ++i) {
      if (i > 0) out += ',';
      walkPair(&out, in.Walk->Pairs[i]);
    }
    out += ']';
    o.key("walk_forward_overall");
    const WalkOverall& w = in.Walk->Overall;
    Obj all(&out);
    all.count("pairs", w.Pairs);
    all.count("pick_beat_pool", w.PickBeatPool);
    all.count("pick_trades", w.PickTrades);
    all.num("pick_mean", w.PickMean);
    all.count("pool_trades", w.PoolTrades);
    all.num("pool_mean", w.PoolMean);
    all.close();
  }
  o.key("track");
  if (in.Track == nullptr) {
    out += "null";
  } else {
    trackJSON(&out, *in.Track);
  }
  o.key("runs");
  out += '[';
  // runs is always an array, in the order of in.Runs, and is empty when there is no history.
  if (in.Runs != nullptr) {
    for (size_t i = 0; i < in.Runs->size(); ++i) {
      if (i > 0) out += ',';
      runPoint(&out, (*in.Runs)[i]);
    }
  }
  out += ']';
  o.close();
  // The document ends with a newline after its closing brace.
  out += '\n';
  return out;
}

}  // namespace corvane
