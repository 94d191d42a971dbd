// The output schema that corvane writes and corvane-report reads: the sweep
// grid, the member names of the records, the fixed texts that appear as
// values, and the smallest candle series the backtester walks.
//
// Everything here is part of the files' contract with the tools downstream
// (jq, pandas, DuckDB, the report). Both programs take these names from this
// one place, so that a renamed member or a new interval cannot leave the
// reader behind the writer.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace corvane {

// The sweep grid, in iteration order. barCodes[i] is the exchange's bar code
// of intervals[i]; the records always carry the interval label.
inline constexpr std::array<std::string_view, 7> intervals = {"1m",  "3m", "5m", "15m",
                                                              "30m", "1h", "2h"};
inline constexpr std::array<std::string_view, 7> barCodes = {"1m",  "3m", "5m", "15m",
                                                             "30m", "1H", "2H"};
inline constexpr std::array<std::string_view, 3> strategies = {
    "strategy1_baseline", "strategy1_refined", "strategy2_baseline"};
inline constexpr std::array<double, 8> thresholds = {0.05, 0.1, 0.15, 0.2,
                                                     0.25, 0.3, 0.4,  0.5};

// A series shorter than this is never walked (the backtester gives the zero
// result) and never accepted from the exchange.
inline constexpr std::size_t kMinCandles = 80;

// The "provider" of every result and trade line.
inline constexpr std::string_view kProvider = "okx_public";

// Member names of the records, each named after its text. Result lines: run_at
// host provider inst_id interval strategy threshold candles metrics {trades
// wins losses win_rate realized_roi_pct max_drawdown_pct} [error]. Trade lines
// and the summary reuse the shared names and add their own.
namespace keys {
inline constexpr std::string_view runAt = "run_at";
inline constexpr std::string_view host = "host";
inline constexpr std::string_view provider = "provider";
inline constexpr std::string_view instId = "inst_id";
inline constexpr std::string_view interval = "interval";
inline constexpr std::string_view strategy = "strategy";
inline constexpr std::string_view threshold = "threshold";
inline constexpr std::string_view candles = "candles";
inline constexpr std::string_view metrics = "metrics";
inline constexpr std::string_view error = "error";

// Inside "metrics"; trades, wins, losses and realized_roi_pct also name the
// summary's totals, realized_roi_pct a trade's result.
inline constexpr std::string_view trades = "trades";
inline constexpr std::string_view wins = "wins";
inline constexpr std::string_view losses = "losses";
inline constexpr std::string_view winRate = "win_rate";
inline constexpr std::string_view realizedRoiPct = "realized_roi_pct";
inline constexpr std::string_view maxDrawdownPct = "max_drawdown_pct";

// Trade lines.
inline constexpr std::string_view side = "side";
inline constexpr std::string_view entryTime = "entry_time";
inline constexpr std::string_view exitTime = "exit_time";
inline constexpr std::string_view entryIndex = "entry_index";
inline constexpr std::string_view exitIndex = "exit_index";
inline constexpr std::string_view holdBars = "hold_bars";
inline constexpr std::string_view entryPrice = "entry_price";
inline constexpr std::string_view exitPrice = "exit_price";
inline constexpr std::string_view entryRsi = "entry_rsi";
inline constexpr std::string_view entryHist = "entry_hist";
inline constexpr std::string_view entryHistSlope = "entry_hist_slope";
inline constexpr std::string_view confidence = "confidence";
inline constexpr std::string_view mfeRoiPct = "mfe_roi_pct";
inline constexpr std::string_view maeRoiPct = "mae_roi_pct";
inline constexpr std::string_view tpHits = "tp_hits";
inline constexpr std::string_view exitReason = "exit_reason";

// The summary.
inline constexpr std::string_view shard = "shard";
inline constexpr std::string_view shards = "shards";
inline constexpr std::string_view symbols = "symbols";
inline constexpr std::string_view combos = "combos";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view output = "output";
}  // namespace keys

// The "exit_reason" of a trade line, one per way a position closes.
namespace exitReasons {
inline constexpr std::string_view stopLoss = "stop_loss";
inline constexpr std::string_view breakEvenLock = "break_even_lock";
inline constexpr std::string_view timeStop = "time_stop";
inline constexpr std::string_view tpFull = "tp_full";
inline constexpr std::string_view endOfWindow = "end_of_window";

// In the order in which the exits are tested on a bar: when several apply,
// the first one names the exit.
inline constexpr std::array<std::string_view, 5> inTestOrder = {
    stopLoss, breakEvenLock, timeStop, tpFull, endOfWindow};
}  // namespace exitReasons

}  // namespace corvane
