// Tests of the verdict on the page: the ROI basis on every ROI figure, the
// ranking's cells against values worked out by hand, the headline card,
// the tested windows, escaping, and the same page from the same files.

#include "verdict_html.h"

#include <gtest/gtest.h>

#include <sstream>

#include "charts.h"
#include "costs.h"
#include "page.h"

namespace corvane {
namespace {

std::string line(const std::string& symbol, const std::string& strategy,
                 const std::string& interval, const std::string& threshold, int trades, int wins,
                 const std::string& roi, const std::string& drawdown = "4") {
  return "{\"run_at\":\"2026-01-02T03:04:05Z\",\"host\":\"h\",\"provider\":\"okx_public\","
         "\"inst_id\":\"" + symbol + "\",\"interval\":\"" + interval + "\",\"strategy\":\"" +
         strategy + "\",\"threshold\":" + threshold + ",\"candles\":300,\"metrics\":{\"trades\":" +
         std::to_string(trades) + ",\"wins\":" + std::to_string(wins) + ",\"losses\":" +
         std::to_string(trades - wins) + ",\"win_rate\":0,\"realized_roi_pct\":" + roi +
         ",\"max_drawdown_pct\":" + drawdown + "}}\n";
}

// Six symbols of strategy2_baseline 2h at 0.05 and 0.1 alike (6 trades
// each), and one symbol of a 1m combination with 3 trades.
std::string sweep() {
  std::string text;
  const char* const rois[] = {"12", "9", "6", "3", "0", "-3"};
  for (int i = 0; i < 6; i++) {
    for (const char* th : {"0.05", "0.1"}) {
      text += line(std::string("S").append(std::to_string(i)), "strategy2_baseline", "2h", th,
                   6, 3, rois[i], i == 5 ? "10" : "4");
    }
  }
  text += line("S0", "strategy1_baseline", "1m", "0.1", 3, 1, "-9");
  return text;
}

struct Drawn {
  Report r;
  Verdict v;
  std::string page;
};

void draw(Drawn& d, double fee, bool hasFee, const std::string& text = sweep()) {
  if (hasFee) d.r.Cost = feeCosts(fee);
  std::istringstream in(text);
  ASSERT_EQ(addResultsStream(d.r, "sweep.jsonl", in), "");
  d.v = rankCombinations(d.r);
  completeVerdict(d.v, d.r, kShownRankedRows);
  PageOptions options;
  options.Verdict = d.v;
  d.page = renderPage(d.r, options);
}

// The cells of the ranking's row for `anchor`, as text.
std::vector<std::string> rowCells(const std::string& page, const std::string& anchor) {
  const size_t row = page.find("<tr data-combo=\"" + anchor + "\">");
  EXPECT_NE(row, std::string::npos) << anchor;
  std::vector<std::string> cells;
  const size_t end = page.find("</tr>", row);
  for (size_t at = page.find("<td", row); at < end; at = page.find("<td", at + 1)) {
    const size_t open = page.find('>', at) + 1;
    std::string cell = page.substr(open, page.find("</td>", open) - open);
    // Keep the text: drop tags.
    std::string textOnly;
    bool inTag = false;
    for (const char c : cell) {
      if (c == '<') inTag = true;
      if (!inTag) textOnly += c;
      if (c == '>') inTag = false;
    }
    cells.push_back(textOnly);
  }
  return cells;
}

TEST(ReportVerdictPage, RankingCellsByHand) {
  struct Case {
    double fee;
    bool hasFee;
    std::vector<std::string> row;  // the merged 2h row
    std::string basis;
  } cases[] = {
      // ROI 12 + 9 + 6 + 3 + 0 − 3 = 27 over 36 trades: 0.75 a trade; 4 of 6
      // symbols above 0 (S4 at 0 is not); median symbol (6 + 3) ÷ 2 = 4.5;
      // drawdown (5 × 4 + 10) ÷ 6 = 5, worst 10; win rate 18 ÷ 36. Without a
      // trades file the halves and the median trade are unknown.
      {0, false,
       {"1", "strategy2_baseline 2h 0.05 = 0.1", "25 days", "36", "4 of 6", "+0.75", "", "—", "—", "—",
        "+4.50", "-3.00", "5.00", "10.00", "50.0%", "—"},
       "gross: before fees, funding and slippage"},
      // 0.05 % per side: 0.5 a trade, 3 a symbol: 9, 6, 3, 0, −3, −6.
      {0.05, true,
       {"1", "strategy2_baseline 2h 0.05 = 0.1", "25 days", "36", "3 of 6", "+0.25", "", "—", "—", "—",
        "+1.50", "-6.00", "5.00", "10.00", "50.0%", "—"},
       "net of 0.05 % per side (0.5 ROI points per trade); funding not included"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fee);
    Drawn d;
    draw(d, c.fee, c.hasFee);
    std::vector<std::string> cells = rowCells(d.page, "combo-strategy2_baseline-2h-0.05");
    ASSERT_EQ(cells.size(), c.row.size());
    // The interval: the symbols' own means bound every resample's mean, and
    // the mean of all lies within it.
    const double low = std::stod(cells[6].substr(0, cells[6].find(" … ")));
    const double high = std::stod(cells[6].substr(cells[6].find(" … ") + 5));
    const double shift = c.hasFee ? 0.5 : 0;
    EXPECT_GE(low, -0.5 - shift);
    EXPECT_LE(high, 2 - shift);
    EXPECT_LE(low, 0.75 - shift);
    EXPECT_GE(high, 0.75 - shift);
    EXPECT_LT(low, high);
    cells[6] = "";
    EXPECT_EQ(cells, c.row);
    EXPECT_EQ(roiBasisText(d.v), c.basis);
    EXPECT_NE(d.page.find(c.basis), std::string::npos);
    // The 1m row: 3 trades on one symbol.
    const auto small = rowCells(d.page, "combo-strategy1_baseline-1m-0.1");
    ASSERT_GE(small.size(), 3u);
    EXPECT_NE(small[1].find("too few to judge"), std::string::npos);
    EXPECT_EQ(small[2], "5 hours");
    EXPECT_NE(d.page.find("best of 1 row that can be judged, of 2 compared"), std::string::npos);
  }
}

TEST(ReportVerdictPage, EveryROIFigureIsNetOfTheFee) {
  Drawn gross;
  draw(gross, 0, false);
  Drawn net;
  draw(net, 0.05, true);
  // Gross 27 × 2 − 9 = 45; 36 × 2 + 3 = 75 trades at 0.5 a trade take 37.5.
  const std::string total = "data-key=\"realized_roi_pct\"";
  EXPECT_NE(gross.page.find(total), std::string::npos);
  EXPECT_NE(gross.page.find("data-value=\"45\">+45.00"), std::string::npos);
  EXPECT_NE(net.page.find("data-value=\"7.5\">+7.50"), std::string::npos);
  EXPECT_NE(net.page.find("not a return"), std::string::npos);
  // The heatmap cells carry the net sums too: 27 − 18 = 9 for a 2h cell.
  EXPECT_NE(net.page.find("realized ROI +9.00%"), std::string::npos);
  EXPECT_NE(gross.page.find("realized ROI +27.00%"), std::string::npos);
}

TEST(ReportVerdictPage, HeadlineNamesTheBestJudgedCombination) {
  Drawn d;
  draw(d, 0, false);
  const size_t best = d.page.find("data-key=\"best_combo\"");
  ASSERT_NE(best, std::string::npos);
  const std::string card = d.page.substr(best, d.page.find("</div>", best) - best);
  EXPECT_NE(card.find("strategy2_baseline 2h 0.05 = 0.1"), std::string::npos);
  EXPECT_NE(card.find("+0.75</b> per trade"), std::string::npos);
  EXPECT_NE(card.find("4 of 6 symbols profitable"), std::string::npos);
  EXPECT_NE(card.find("median symbol +4.50, worst -3.00"), std::string::npos);

  // Nothing to judge: said so.
  Drawn few;
  draw(few, 0, false, line("S0", "strategy1_baseline", "1m", "0.1", 3, 1, "-9"));
  EXPECT_NE(few.page.find("too few to judge.</span>"), std::string::npos);
}

TEST(ReportVerdictPage, WindowsAndTheirTexts) {
  struct Case {
    int64_t minutes;
    std::string text, shortText;
  } cases[] = {{90, "90 minutes", "90m"},    {300, "5 hours", "5h"},  {1500, "25 hours", "25h"},
               {4500, "3.1 days", "3.1d"},   {18000, "12.5 days", "12.5d"},
               {36000, "25 days", "25d"}};
  for (const Case& c : cases) {
    EXPECT_EQ(windowText(c.minutes), c.text);
    EXPECT_EQ(shortWindowText(c.minutes), c.shortText);
  }
  Drawn d;
  draw(d, 0, false);
  EXPECT_NE(d.page.find("1m 5 hours · 2h 25 days"), std::string::npos);
  EXPECT_NE(d.page.find("class=\"axis-window\" text-anchor=\"end\">25d<"), std::string::npos);
}

TEST(ReportVerdictPage, NamesAreEscapedAndThePageIsTheSameTwice) {
  const std::string hostile = line("<b>X</b>", "<img src=x>", "1h", "0.1", 40, 20, "5") +
                              line("Y", "<img src=x>", "1h", "0.1", 40, 20, "5");
  Drawn a;
  draw(a, 0, false, sweep() + hostile);
  EXPECT_EQ(a.page.find("<img"), std::string::npos);
  EXPECT_EQ(a.page.find("<b>X"), std::string::npos);
  EXPECT_NE(a.page.find("&lt;img src=x&gt; 1h 0.1"), std::string::npos);
  Drawn b;
  draw(b, 0, false, sweep() + hostile);
  EXPECT_EQ(a.page, b.page);
}

}  // namespace
}  // namespace corvane
