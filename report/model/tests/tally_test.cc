// Tests of merging results and trades files: malformed and error lines,
// order-independent totals, mixed runs, bounds and rankings.

#include "tally.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "input_problems.h"
#include "ranking.h"

namespace corvane {
namespace {

// A result line as the sweep writes it.
std::string resultLine(const std::string& symbol, const std::string& interval,
                       const std::string& strategy, const std::string& threshold, int trades,
                       int wins, const std::string& roi,
                       const std::string& runAt = "2026-01-02T03:04:05Z",
                       const std::string& host = "h1") {
  // Every result line carries 300 candles and a win_rate of 0.5 whatever trades and wins say;
  // losses are derived as trades − wins, so callers must pass wins ≤ trades to get non-negative
  // losses. No line feed is added; joinLines or the caller supplies it.
  return "{\"run_at\":\"" + runAt + "\",\"host\":\"" + host +
         "\",\"provider\":\"okx_public\",\"inst_id\":\"" + symbol + "\",\"interval\":\"" +
         interval + "\",\"strategy\":\"" + strategy + "\",\"threshold\":" + threshold +
         ",\"candles\":300,\"metrics\":{\"trades\":" + std::to_string(trades) +
         ",\"wins\":" + std::to_string(wins) + ",\"losses\":" + std::to_string(trades - wins) +
         ",\"win_rate\":0.5,\"realized_roi_pct\":" + roi + ",\"max_drawdown_pct\":0}}";
}

// A failed series: empty strategy, threshold and candles of 0, all-zero metrics, and an "error"
// field. The merge test shows such lines add to ErrorLines and the symbol's FailedSeries but not
// to totals or heatmap cells.
std::string errorLine(const std::string& symbol, const std::string& interval,
                      const std::string& error, const std::string& runAt = "2026-01-02T03:04:05Z",
                      const std::string& host = "h1") {
  // The error text is pasted into the JSON unescaped, so callers must pass text without quotes or
  // backslashes or the line becomes malformed.
  return "{\"run_at\":\"" + runAt + "\",\"host\":\"" + host +
         "\",\"provider\":\"okx_public\",\"inst_id\":\"" + symbol + "\",\"interval\":\"" +
         interval +
         "\",\"strategy\":\"\",\"threshold\":0,\"candles\":0,\"metrics\":{\"trades\":0,"
         "\"wins\":0,\"losses\":0,\"win_rate\":0,\"realized_roi_pct\":0,\"max_drawdown_pct\":0},"
         "\"error\":\"" +
         error + "\"}";
}

// Only the ROI and exit reason vary; every other field is fixed, so all trades share one symbol,
// interval, strategy and threshold.
std::string tradeLine(const std::string& roi, const std::string& reason) {
  return "{\"run_at\":\"r\",\"host\":\"h\",\"provider\":\"okx_public\",\"inst_id\":\"BTC-USDT-"
         "SWAP\","
         "\"interval\":\"1h\",\"strategy\":\"strategy1_baseline\",\"threshold\":0.1,"
         "\"side\":\"LONG\",\"entry_time\":1,\"exit_time\":2,\"entry_index\":40,\"exit_index\":41,"
         "\"hold_bars\":1,\"entry_price\":100,\"exit_price\":98,\"entry_rsi\":25.5,"
         "\"entry_hist\":0.1,\"entry_hist_slope\":0.01,\"confidence\":0.6,\"mfe_roi_pct\":1,"
         "\"mae_roi_pct\":-10.5,\"realized_roi_pct\":" +
         roi + ",\"tp_hits\":0,\"exit_reason\":\"" + reason + "\"}";
}

// Each line, the last included, ends in "\n", so no partial final line is produced; an empty
// element yields an empty line, which the reader counts as malformed.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Files are added to one Report in the given order. That order decides which file a repeated
// record is charged to, as Files[1].Repeated shows later.
Report readResults(const std::vector<std::pair<std::string, std::string>>& files) {
  Report r;
  for (const auto& [name, text] : files) {
    std::istringstream in(text);
    EXPECT_EQ(addResultsStream(r, name, in), "");
  }
  return r;
}

// Each value is checked against the sum of the binary doubles taken exactly, for every order of
// the terms.
TEST(ReportExactSum, SameInEveryOrderAndCorrectlyRounded) {
  // (0.1 + 0.2) + 0.3 is 0.6000000000000001 in plain doubles; the exact sum
  // of the three binary values rounds to 0.6.
  std::vector<double> values = {0.1, 0.2, 0.3};
  // next_permutation only visits all 3! orders when it starts from the sorted one.
  std::sort(values.begin(), values.end());
  do {
    ExactSum s;
    for (double v : values) addTerm(s, v);
    EXPECT_EQ(sumValue(s), 0.6);
  } while (std::next_permutation(values.begin(), values.end()));

  // In doubles 1e16 + 1 is a tie between 1e16 and 1e16 + 2 and rounds to the even 1e16, so a
  // running sum ends at 0; the exact sum keeps the 1.
  ExactSum cancel;
  for (double v : {1e16, 1.0, -1e16}) addTerm(cancel, v);
  EXPECT_EQ(sumValue(cancel), 1.0);
  // A sum with no terms is 0.
  EXPECT_EQ(sumValue(ExactSum{}), 0.0);

  // Ties to even decided by a term far below: 1 + 2⁻⁵³ lies halfway between
  // 1 and the next double 1 + 2⁻⁵², so ±2⁻¹⁰⁶ tips it one way or the other,
  // in every order of the terms.
  const double half = std::ldexp(1.0, -53);
  // 2⁻¹⁰⁶ lies 53 binary places below half, so no double near 1 can hold 1 + half + tiny; only the
  // exact sum keeps the term that breaks the tie.
  const double tiny = std::ldexp(1.0, -106);
  const struct {
    std::vector<double> terms;
    double sum;
  } ties[] = {
      {{1.0, half, tiny}, 1.0 + 2 * half},
      {{1.0, half, -tiny}, 1.0},
      {{1.0, half}, 1.0},                        // exactly halfway: to the even 1
      {{1.0 + 2 * half, half}, 1.0 + 4 * half},  // exactly halfway: to the even 1 + 2⁻⁵¹
  };
  for (const auto& c : ties) {
    std::vector<double> terms = c.terms;
    // Sorted first so the permutation loop tries every order of the three or two terms.
    std::sort(terms.begin(), terms.end());
    do {
      ExactSum s;
      for (double v : terms) addTerm(s, v);
      // The first two terms identify which order failed.
      EXPECT_EQ(sumValue(s), c.sum) << terms[0] << " " << terms[1];
    } while (std::next_permutation(terms.begin(), terms.end()));
  }
}

TEST(ReportMerge, MalformedLinesAreCountedListedAndLeftOutOfTotals) {
  const std::string text = joinLines({
      resultLine("A-USDT-SWAP", "1h", "strategy1_baseline", "0.1", 2, 1, "5.5"),
      "not json",
      resultLine("A-USDT-SWAP", "1h", "strategy1_baseline", "0.2", 1, 0, "-10"),
      "",
      "{\"run_at\":1}",
  });
  Report r = readResults({{"shard0.jsonl", text}});
  // The count, the listed entries and the file's own Malformed all agree at 3 here, since the list
  // is far below its cap.
  EXPECT_EQ(r.MalformedLines, 3);
  ASSERT_EQ(r.Malformed.size(), 3u);
  EXPECT_EQ(r.Malformed[0].File, "shard0.jsonl");
  EXPECT_EQ(r.Malformed[0].Line, 2);
  EXPECT_EQ(r.Malformed[0].Excerpt, "not json");
  EXPECT_EQ(r.Malformed[1].Line, 4);
  EXPECT_EQ(r.Malformed[2].Line, 5);
  EXPECT_EQ(r.Malformed[2].Reason, "missing or invalid run_at");
  ASSERT_EQ(r.Files.size(), 1u);
  // Lines counts every line read, malformed and empty ones included; Records counts only the two
  // results.
  EXPECT_EQ(r.Files[0].Lines, 5);
  EXPECT_EQ(r.Files[0].Records, 2);
  EXPECT_EQ(r.Files[0].Malformed, 3);
  EXPECT_EQ(r.ResultLines, 2);
  // Trades 2 + 1 = 3, wins 1 + 0 = 1, losses (2 − 1) + (1 − 0) = 2, ROI 5.5 − 10 = −4.5; the
  // malformed lines add nothing.
  EXPECT_EQ(r.Total.Trades, 3);
  EXPECT_EQ(r.Total.Wins, 1);
  EXPECT_EQ(r.Total.Losses, 2);
  EXPECT_EQ(sumValue(r.Total.ROI), -4.5);
}

TEST(ReportMerge, ListOfMalformedLinesIsCappedButTheCountIsNot) {
  std::string text;
  // 150 malformed lines, more than the listed cap.
  for (int i = 0; i < 150; i++) text += "garbage\n";
  Report r = readResults({{"f", text}});
  EXPECT_EQ(r.MalformedLines, 150);
  // The list stops at kMaxListedBadLines while MalformedLines still counts all 150.
  EXPECT_EQ(r.Malformed.size(), kMaxListedBadLines);
}

TEST(ReportMerge, ErrorLinesCountAsFailedSeriesOnly) {
  Report r = readResults(
      {{"f", joinLines({
                 resultLine("A-USDT-SWAP", "1m", "strategy1_baseline", "0.05", 4, 3, "12.5"),
                 errorLine("A-USDT-SWAP", "1h", "okx code=51001 msg=Instrument ID does not exist"),
                 errorLine("B-USDT-SWAP", "2h", "candles too few: 12"),
             })}});
  // Only the 1m line is a result; its 4 trades are the whole total.
  EXPECT_EQ(r.ResultLines, 1);
  EXPECT_EQ(r.ErrorLines, 2);
  EXPECT_EQ(r.Total.Trades, 4);
  // B appears only in an error line, yet it still gets a symbol entry, with no result lines.
  EXPECT_EQ(r.Symbols.size(), 2u);  // B only failed, but it is a symbol of the sweep
  EXPECT_EQ(r.Symbols["A-USDT-SWAP"].FailedSeries, 1);
  EXPECT_EQ(r.Symbols["B-USDT-SWAP"].Results.Lines, 0);
  ASSERT_EQ(r.Failed.size(), 2u);
  // Failed keeps reading order, so B's failure is the second entry.
  EXPECT_EQ(r.Failed[1].InstID, "B-USDT-SWAP");
  EXPECT_EQ(r.Failed[1].Interval, "2h");
  EXPECT_EQ(r.Failed[1].Error, "candles too few: 12");
  EXPECT_EQ(r.Combos.size(), 1u);  // error lines make no heatmap cell
}

// Totals that must agree between one file and the same lines split over
// several files.
void expectSameTotals(const Report& a, const Report& b) {
  EXPECT_EQ(a.ResultLines, b.ResultLines);
  EXPECT_EQ(a.ErrorLines, b.ErrorLines);
  EXPECT_EQ(a.MalformedLines, b.MalformedLines);
  EXPECT_EQ(a.Total.Trades, b.Total.Trades);
  EXPECT_EQ(a.Total.Wins, b.Total.Wins);
  EXPECT_EQ(a.Total.Losses, b.Total.Losses);
  // Exact sums make the ROI equal however the lines are split or ordered, so plain equality on
  // doubles is expected.
  EXPECT_EQ(sumValue(a.Total.ROI), sumValue(b.Total.ROI));
  ASSERT_EQ(a.Combos.size(), b.Combos.size());
  for (const auto& [key, t] : a.Combos) {
    auto it = b.Combos.find(key);
    ASSERT_NE(it, b.Combos.end());
    EXPECT_EQ(t.Lines, it->second.Lines);
    EXPECT_EQ(t.Trades, it->second.Trades);
    EXPECT_EQ(sumValue(t.ROI), sumValue(it->second.ROI));
  }
  // Sizes first, so a missing symbol in b makes .at throw only when keys differ at equal size.
  ASSERT_EQ(a.Symbols.size(), b.Symbols.size());
  for (const auto& [name, s] : a.Symbols) {
    EXPECT_EQ(s.Results.Trades, b.Symbols.at(name).Results.Trades) << name;
    EXPECT_EQ(sumValue(s.Results.ROI), sumValue(b.Symbols.at(name).Results.ROI)) << name;
    EXPECT_EQ(s.FailedSeries, b.Symbols.at(name).FailedSeries) << name;
  }
}

TEST(ReportMerge, ShardFilesGiveTheTotalsOfOneFile) {
  // ROI values chosen so that a plain running sum depends on the order.
  const std::vector<std::string> shard0 = {
      resultLine("A-USDT-SWAP", "1h", "strategy1_baseline", "0.1", 1, 1, "0.1", "t0", "h0"),
      resultLine("A-USDT-SWAP", "1h", "strategy1_baseline", "0.2", 2, 1, "1e11", "t0", "h0"),
      errorLine("A-USDT-SWAP", "2h", "http 500", "t0", "h0"),
  };
  const std::vector<std::string> shard1 = {
      resultLine("B-USDT-SWAP", "1h", "strategy1_baseline", "0.1", 3, 2, "0.2", "t1", "h1"),
      resultLine("B-USDT-SWAP", "1h", "strategy1_baseline", "0.2", 1, 0, "-1e11", "t1", "h1"),
      resultLine("B-USDT-SWAP", "5m", "strategy2_baseline", "0.5", 1, 0, "0.3", "t1", "h1"),
      "oops",
  };
  // The same seven lines shuffled into one file, the error line and "oops" included.
  std::vector<std::string> all = {shard1[2], shard0[1], shard1[0], shard0[2],
                                  shard1[3], shard0[0], shard1[1]};
  const Report merged = readResults({{"s0", joinLines(shard0)}, {"s1", joinLines(shard1)}});
  const Report single = readResults({{"all", joinLines(all)}});
  expectSameTotals(merged, single);
  // 0.1 + 0.2 + 0.3 + 1e11 − 1e11 rounds exactly to 0.6; a running double sum would round the
  // small terms against 1e11 and depend on order.
  EXPECT_EQ(sumValue(merged.Total.ROI), 0.6);
  // The shards carry the stamps t0 and t1, so two runs are seen.
  EXPECT_EQ(merged.Runs.size(), 2u);
  // 1 + 2 + 3 + 1 + 1 trades; the error line adds none.
  EXPECT_EQ(merged.Total.Trades, 8);
}

TEST(ReportFiles, UnreadableFilesAreReported) {
  Report r;
  const std::string missingPath = "/nonexistent-dir/no-such-file.jsonl";
  // Failure comes back as returned text naming the open and the path rather than as an exception.
  const std::string err = addResultsFile(r, missingPath);
  EXPECT_NE(err.find("open " + missingPath), std::string::npos) << err;
  const std::string dir = std::filesystem::temp_directory_path().string();
  // A directory opens but cannot be read; the reported text carries the system's "Is a directory".
  EXPECT_NE(addTradesFile(r, dir).find("Is a directory"), std::string::npos);
  // A file that cannot be read adds no entry to Files.
  EXPECT_TRUE(r.Files.empty());
}

TEST(ReportTrades, ExitReasonsAndWins) {
  Report r;
  std::istringstream in(
      joinLines({tradeLine("14.95", "tp_full"), tradeLine("-10", "stop_loss"),
                 tradeLine("0", "end_of_window"), tradeLine("14.95", "tp_full"), "{bad"}));
  ASSERT_EQ(addTradesStream(r, "t.jsonl", in), "");
  EXPECT_EQ(r.TradeLines, 4);
  // The two 14.95 trades win; −10 and 0 lose.
  EXPECT_EQ(r.TradeWins, 2);
  EXPECT_EQ(r.TradeLosses, 2);  // a trade of exactly 0 is a loss, as in the backtest
  // 14.95 + 14.95 − 10 + 0 = 19.9.
  EXPECT_EQ(sumValue(r.TradeROI), 19.9);
  EXPECT_EQ(r.ExitReasons["tp_full"].Count, 2);
  EXPECT_EQ(r.ExitReasons["stop_loss"].Count, 1);
  // "{bad" is counted as malformed and is not a trade line.
  EXPECT_EQ(r.MalformedLines, 1);
  EXPECT_TRUE(r.Files[0].IsTrades);
}

TEST(ReportRanking, BestWorstAndAxes) {
  Report r = readResults({{"f", joinLines({
                                    resultLine("A", "1h", "strategy1_baseline", "0.1", 2, 1, "5"),
                                    resultLine("B", "1h", "strategy1_baseline", "0.1", 1, 1, "7"),
                                    resultLine("A", "1m", "strategy2_baseline", "0.5", 1, 0, "-3"),
                                    resultLine("A", "3m", "strategy2_baseline", "0.5", 1, 0, "-3"),
                                    resultLine("A", "1m", "strategy1_refined", "0.05", 0, 0, "0"),
                                    resultLine("C", "4h", "my_strategy", "0.07", 1, 1, "1"),
                                })}});
  // Only the strategy1_refined cell has 0 trades.
  EXPECT_EQ(combosWithoutTrades(r), 1);

  // Symbols come back in descending order of summed ROI here.
  const auto symbols = rankSymbols(r, true, 10);
  ASSERT_EQ(symbols.size(), 3u);
  EXPECT_EQ(symbols[0].first, "B");  // 7
  EXPECT_EQ(symbols[1].first, "C");  // 1
  EXPECT_EQ(symbols[2].first, "A");  // 5 - 3 - 3 + 0 = -1

  const HeatmapAxes axes = heatmapAxes(r);
  // Axes hold values the data never uses (5m, 15m, 30m, 2h, 0.15, 0.25…), so they start from a
  // fixed list; a value off that list, such as 0.07, appears in sorted place among the thresholds
  // and my_strategy after the listed strategies.
  EXPECT_EQ(axes.Strategies, (std::vector<std::string>{"strategy1_baseline", "strategy1_refined",
                                                       "strategy2_baseline", "my_strategy"}));
  EXPECT_EQ(axes.Intervals,
            (std::vector<std::string>{"1m", "3m", "5m", "15m", "30m", "1h", "2h", "4h"}));
  EXPECT_EQ(axes.Thresholds,
            (std::vector<double>{0.05, 0.07, 0.1, 0.15, 0.2, 0.25, 0.3, 0.4, 0.5}));
}

TEST(ReportCounts, SaturateInsteadOfOverflowing) {
  int64_t total = std::numeric_limits<int64_t>::max() - 1;
  // max − 1 + 5 would overflow; the count clamps at the maximum.
  addCount(total, 5);
  EXPECT_EQ(total, std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST(ReportMix, StaleShardOfAnotherRunIsNamedAndExactRepeatsCountOnce) {
  // Run t1 in two shards, plus a shard of an older run t0 that holds some of
  // the same series.
  const std::string a1 = resultLine("A-USDT-SWAP", "1h", "strategy1_baseline", "0.1", 2, 1, "5", "t1");
  const std::string b1 = resultLine("B-USDT-SWAP", "1h", "strategy1_baseline", "0.1", 1, 0, "-2", "t1");
  // b0 is b1's series (B 1h strategy1_baseline 0.1) under the older stamp t0 with other figures.
  const std::string b0 = resultLine("B-USDT-SWAP", "1h", "strategy1_baseline", "0.1", 1, 1, "9", "t0");
  Report stale = readResults({{"results-0.jsonl", a1 + "\n"}, {"results-1.jsonl", b1 + "\n"},
                              {"results-2.jsonl", b0 + "\n"}});
  // One record repeats a series under another stamp; no record is a byte-for-byte repeat.
  EXPECT_EQ(stale.Mix.OtherStamp, 1);
  EXPECT_EQ(stale.Mix.Repeated, 0);
  // All three lines still count as read; the mix is reported, not dropped.
  EXPECT_EQ(stale.ResultLines, 3);  // counted as read, but said
  const std::vector<std::string> problems = inputProblems(stale);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("the files mix runs: 1 record repeats a series under another run "
                             "stamp (B-USDT-SWAP 1h strategy1_baseline 0.1 under t1 and t0)"),
            std::string::npos)
      << problems[0];

  // The same file's lines twice (cat a b > c, then a and c): each once.
  Report doubled = readResults({{"a", joinLines({a1, b1})}, {"c", joinLines({a1, b1, b0, b0})}});
  // File c repeats a1 and b1 from a and holds b0 twice: 3 repeats, 3 distinct records.
  EXPECT_EQ(doubled.ResultLines, 3);
  EXPECT_EQ(doubled.Mix.Repeated, 3);
  EXPECT_EQ(doubled.Mix.OtherStamp, 1);
  // Repeats are charged to the file where the copy is read, here the second.
  EXPECT_EQ(doubled.Files[1].Repeated, 3);
  // Trades 2 + 1 + 1 = 4 and ROI 5 − 2 + 9 = 12: the t0 record stays in the totals.
  EXPECT_EQ(doubled.Total.Trades, 4);
  EXPECT_EQ(sumValue(doubled.Total.ROI), 12);

  // One run read once: nothing to say.
  EXPECT_TRUE(inputProblems(readResults({{"a", joinLines({a1, b1})}})).empty());
}

TEST(ReportMix, AThresholdOfMinusZeroIsTheThresholdZero) {
  // One series written twice with its threshold spelt two ways: the same
  // series with other text (said as such), or the same record (counted once).
  struct Case {
    std::string first, second;
    // otherValues counts the same series written with other text; repeated counts identical
    // records, which are read once.
    int64_t otherValues, repeated, lines;
  } cases[] = {
      {"0", "0.0", 1, 0, 2},
      {"0", "-0", 1, 0, 2},
      {"0", "-0.0", 1, 0, 2},
      {"-0", "-0e0", 1, 0, 2},
      {"-0", "-0", 0, 1, 1},
  };
  for (const Case& c : cases) {
    // Names the failing pair of spellings in any failure message.
    SCOPED_TRACE(c.first + " then " + c.second);
    const std::string a = resultLine("A-USDT-SWAP", "1h", "strategy1_baseline", c.first, 1, 1, "2");
    const std::string b = resultLine("A-USDT-SWAP", "1h", "strategy1_baseline", c.second, 1, 1, "2");
    const Report r = readResults({{"f", joinLines({a, b})}});
    // "0" and "0.0" are one threshold in different text, so the series repeats with other values;
    // "-0" twice is the same text, a repeat counted once.
    EXPECT_EQ(r.Mix.OtherValues, c.otherValues);
    EXPECT_EQ(r.Mix.Repeated, c.repeated);
    EXPECT_EQ(r.ResultLines, c.lines);
    ASSERT_EQ(r.Combos.size(), 1u);
    // The combination key stores +0, whichever zero was written first.
    EXPECT_FALSE(std::signbit(r.Combos.begin()->first.Threshold));  // shown as 0, not -0
    if (c.otherValues == 1) {
      EXPECT_EQ(inputProblems(r),
                std::vector<std::string>{"the files mix runs: 1 record repeats a series under the "
                                         "same run stamp with other values (A-USDT-SWAP 1h "
                                         "strategy1_baseline 0 twice under 2026-01-02T03:04:05Z "
                                         "with other values)"});
    }
  }
}

TEST(ReportProblems, FilesWithoutRecordsOrWithMalformedLines) {
  Report r;
  std::istringstream trades(tradeLine("1", "tp_full") + "\n" + tradeLine("2", "tp_full") + "\n");
  std::istringstream empty("");
  std::istringstream partly(resultLine("A", "1h", "strategy1_baseline", "0.1", 1, 1, "1") +
                            "\n{oops\n");
  // The return values are ignored here; the problems list is what is checked, a trades file read
  // as results included.
  addResultsStream(r, "trades.jsonl", trades);
  addResultsStream(r, "empty.jsonl", empty);
  addResultsStream(r, "partly.jsonl", partly);
  EXPECT_EQ(inputProblems(r),
            (std::vector<std::string>{
                "trades.jsonl: no result record in 2 lines (2 malformed; first at line 1: a trade "
                "line (trades files go after -trades))",
                "empty.jsonl: no result record in 0 lines",
                "partly.jsonl: 1 of 2 lines malformed and skipped (first at line 2: invalid JSON "
                "at byte 2)"}));
}

TEST(ReportLines, LongLinesAreCutWithoutBeingHeld) {
  const std::string good = resultLine("A", "1h", "strategy1_baseline", "0.1", 1, 1, "1");
  const std::string path =
      (std::filesystem::temp_directory_path() / "corvane-report-long-lines.jsonl").string();
  {
    // Binary mode keeps line feeds as written, so the byte lengths hold exactly.
    std::ofstream f(path, std::ios::binary);
    // A line over three times the limit must be cut and counted without being read whole.
    f << good << "\n" << std::string(3 * kMaxLineBytes + 17, 'x') << "\n" << good << "\n";
    f << std::string(kMaxLineBytes, 'y') << "\n";  // exactly the limit: not overlong
    // A final line without a line feed still counts as a line and a record.
    f << good;                                      // no final line feed
  }
  Report r;
  EXPECT_EQ(addResultsFile(r, path), "");
  // Removed before the asserts so a failed check leaves no file behind.
  std::filesystem::remove(path);
  ASSERT_EQ(r.Files.size(), 1u);
  EXPECT_EQ(r.Files[0].Lines, 5);
  // The overlong line and the y line at the limit, which is not JSON, are the two malformed lines.
  EXPECT_EQ(r.Files[0].Malformed, 2);
  EXPECT_EQ(r.Files[0].Records, 3);
  // The good line is read three times, so two reads are repeats.
  EXPECT_EQ(r.Mix.Repeated, 2);
  ASSERT_EQ(r.Malformed.size(), 2u);
  EXPECT_EQ(r.Malformed[0].Line, 2);
  EXPECT_EQ(r.Malformed[0].Reason, "line longer than 1 MiB");
  // The excerpt of an overlong line is its first 80 bytes.
  EXPECT_EQ(r.Malformed[0].Excerpt, std::string(80, 'x'));
  EXPECT_EQ(r.Malformed[1].Line, 4);
  // The line of exactly kMaxLineBytes fails for another reason than length.
  EXPECT_NE(r.Malformed[1].Reason, "line longer than 1 MiB");
}

TEST(ReportBounds, OtherAxisValuesAndLongNamesAreBounded) {
  std::vector<std::string> lines;
  // 60 symbols, intervals, strategies and thresholds 1 to 60, all off the fixed axis lists.
  for (int i = 0; i < 60; i++) {
    const std::string n = std::to_string(i);
    lines.push_back(resultLine(std::string("S").append(n), std::string("i").append(n),
                               std::string("own").append(n), std::to_string(1 + i), 1, 1, "1"));
  }
  // A name of 1 MiB, used as both symbol and strategy.
  const std::string longName(1 << 20, 'n');
  lines.push_back(resultLine(longName, "1h", longName, "0.1", 1, 0, "-1"));
  Report r = readResults({{"f", joinLines(lines)}});
  const HeatmapAxes axes = heatmapAxes(r);
  // Values off the fixed lists are capped at kMaxOtherAxisValues on each axis.
  EXPECT_EQ(axes.Strategies.size(), kMaxOtherAxisValues);  // no grid strategy occurs
  EXPECT_EQ(axes.Intervals.size(), 7 + kMaxOtherAxisValues);
  EXPECT_EQ(axes.Thresholds.size(), 8 + kMaxOtherAxisValues);
  // 60 symbols plus the long one.
  EXPECT_EQ(r.SymbolCount, 61);
  for (const auto& [name, tally] : r.Symbols) EXPECT_LE(name.size(), kMaxNameBytes);
  // A cut name keeps a prefix 24 bytes short of the limit, then "…#" (four bytes in UTF-8) and 16
  // more bytes.
  EXPECT_EQ(keptName(longName).size(), kMaxNameBytes - 24 + std::string("…#").size() + 16);
  // Names that differ only past the cut still keep different names.
  EXPECT_NE(keptName(longName), keptName(longName + "m"));
}

}  // namespace
}  // namespace corvane
