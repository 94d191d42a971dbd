// Tests of the finished page and its charts: escaping of everything read
// from the files, self-containment, summary values, heatmap cells and the
// histogram bins.

#include "page.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <sstream>

#include "charts.h"

namespace corvane {
namespace {

size_t countOf(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    n++;
  }
  return n;
}

std::string line(const std::string& symbol, const std::string& strategy,
                 const std::string& interval, const std::string& threshold, int trades, int wins,
                 const std::string& roi) {
  return "{\"run_at\":\"2026-01-02T03:04:05+08:00\",\"host\":\"h\",\"provider\":\"okx_public\","
         "\"inst_id\":\"" +
         symbol + "\",\"interval\":\"" + interval + "\",\"strategy\":\"" + strategy +
         "\",\"threshold\":" + threshold +
         ",\"candles\":300,\"metrics\":{\"trades\":" + std::to_string(trades) +
         ",\"wins\":" + std::to_string(wins) + ",\"losses\":" + std::to_string(trades - wins) +
         ",\"win_rate\":0,\"realized_roi_pct\":" + roi + ",\"max_drawdown_pct\":0}}\n";
}

Report sampleReport(const std::string& extra = "") {
  Report r;
  std::istringstream in(line("BTC-USDT-SWAP", "strategy1_baseline", "1h", "0.1", 4, 3, "10.5") +
                        line("ETH-USDT-SWAP", "strategy1_baseline", "1h", "0.1", 2, 0, "-3.25") +
                        line("BTC-USDT-SWAP", "strategy1_refined", "1h", "0.1", 0, 0, "0") + extra);
  EXPECT_EQ(addResultsStream(r, "sweep.jsonl", in), "");
  return r;
}

// The data-value of the summary card with the given key.
std::string cardValue(const std::string& page, const std::string& key) {
  const size_t card = page.find("data-key=\"" + key + "\"");
  if (card == std::string::npos) return "<no card>";
  const std::string marker = "data-value=\"";
  const size_t start = page.find(marker, card) + marker.size();
  return page.substr(start, page.find('"', start) - start);
}

TEST(ReportPage, HostileTextFromTheFilesIsEscaped) {
  // The sweep writes < > & as \u003c \u003e \u0026; a hand-edited file may
  // hold them raw. Both must come out as text.
  const std::string hostile =
      line("<script>alert(1)</script>-USDT-SWAP", "<img src=x onerror=alert(2)>", "1h", "0.1", 1, 1,
           "3") +
      line("\\u003cscript\\u003ealert(3)\\u003c/script\\u003e-USDT-SWAP", "strategy1_baseline",
           "1h", "0.2", 1, 0, "-1") +
      "{\"run_at\":\"t\",\"host\":\"h\",\"inst_id\":\"X-USDT-SWAP\",\"interval\":\"<i>\","
      "\"error\":\"okx code=1 msg=\\\"quoted\\\" & 'single' </td></table>\"}\n"
      "<svg onload=alert(4)>\n";
  Report r = sampleReport(hostile);
  PageOptions options;
  options.Title = "<b>title</b> & co";
  const std::string page = renderPage(r, options);

  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find("<i>"), std::string::npos);
  EXPECT_EQ(page.find("<svg onload"), std::string::npos);
  EXPECT_EQ(page.find("<b>title"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;-USDT-SWAP"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(3)&lt;/script&gt;-USDT-SWAP"), std::string::npos);
  EXPECT_NE(page.find("&lt;img src=x onerror=alert(2)&gt;"), std::string::npos);
  EXPECT_NE(
      page.find(
          "okx code=1 msg=&quot;quoted&quot; &amp; &#39;single&#39; &lt;/td&gt;&lt;/table&gt;"),
      std::string::npos);
  EXPECT_NE(page.find("<title>&lt;b&gt;title&lt;/b&gt; &amp; co</title>"), std::string::npos);
  EXPECT_NE(page.find("&lt;svg onload=alert(4)&gt;"),
            std::string::npos);  // the malformed line's excerpt
  // Every table the page opens is closed: the error text did not break out.
  EXPECT_EQ(countOf(page, "<table"), countOf(page, "</table>"));
  EXPECT_EQ(countOf(page, "<svg"), countOf(page, "</svg>"));
}

TEST(ReportPage, SelfContainedWithSummaryAndHeatmaps) {
  const std::string page = renderPage(sampleReport(), PageOptions{});
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_EQ(page.find("http://"), std::string::npos);
  EXPECT_EQ(page.find("https://"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<link"), std::string::npos);
  EXPECT_EQ(page.find("@import"), std::string::npos);

  EXPECT_EQ(cardValue(page, "combos"), "3");
  EXPECT_EQ(cardValue(page, "trades"), "6");
  EXPECT_EQ(cardValue(page, "wins"), "3");
  EXPECT_EQ(cardValue(page, "losses"), "3");
  EXPECT_EQ(cardValue(page, "realized_roi_pct"), "7.25");
  EXPECT_EQ(cardValue(page, "symbols"), "2");
  EXPECT_EQ(cardValue(page, "failed"), "0");
  EXPECT_EQ(cardValue(page, "malformed"), "0");
  EXPECT_EQ(cardValue(page, "run_stamps"), "1");

  // One panel per strategy and metric.
  EXPECT_EQ(countOf(page, "class=\"heatmap\" data-metric=\"roi\""), 2u);
  EXPECT_EQ(countOf(page, "class=\"heatmap\" data-metric=\"win_rate\""), 2u);
  // The 1h / 0.1 cell of the baseline sums both symbols: 10.5 - 3.25 and
  // 3 wins of 6 trades.
  EXPECT_NE(
      page.find("strategy1_baseline · 1h · threshold 0.1\nrealized ROI +7.25%\n6 trades, 3 wins, "
                "win rate 50.0%\n2 result lines"),
      std::string::npos);
  EXPECT_NE(page.find(">7.3</text>"), std::string::npos);
  EXPECT_NE(page.find(">50%</text>"), std::string::npos);
  EXPECT_NE(page.find("strategy1_refined · 1h · threshold 0.1\nno trades (1 result lines)"),
            std::string::npos);
  // Only cells with lines are drawn: 1h / 0.1 of each strategy, per metric.
  EXPECT_EQ(page.find("no result lines"), std::string::npos);
  EXPECT_EQ(countOf(page, "<g class=\"cell\">"), 4u);
  // Without a trades file there is no trade chart.
  EXPECT_EQ(page.find("class=\"histogram\""), std::string::npos);
  EXPECT_NE(page.find("No trades file was given"), std::string::npos);
}

TEST(ReportPage, TradesChartsAppearWithATradesFile) {
  Report r = sampleReport();
  std::istringstream trades(
      "{\"inst_id\":\"BTC-USDT-SWAP\",\"interval\":\"1h\",\"strategy\":\"strategy1_baseline\","
      "\"side\":\"LONG\",\"realized_roi_pct\":-10,\"exit_reason\":\"stop_loss\"}\n"
      "{\"inst_id\":\"BTC-USDT-SWAP\",\"interval\":\"1h\",\"strategy\":\"strategy1_baseline\","
      "\"side\":\"LONG\",\"realized_roi_pct\":14.95,\"exit_reason\":\"<u>odd</u>\"}\n");
  ASSERT_EQ(addTradesStream(r, "trades.jsonl", trades), "");
  const std::string page = renderPage(r, PageOptions{});
  EXPECT_NE(page.find("class=\"histogram\""), std::string::npos);
  EXPECT_NE(page.find("class=\"bars\""), std::string::npos);
  EXPECT_NE(page.find("stop_loss: 1 (50.0%) · mean ROI -10.00%"), std::string::npos);
  EXPECT_NE(page.find("&lt;u&gt;odd&lt;/u&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<u>"), std::string::npos);
  EXPECT_EQ(cardValue(page, "trade_lines"), "2");
  // 6 trades in the result lines, 2 in the trades file: flagged.
  EXPECT_NE(page.find("may not belong to the same runs"), std::string::npos);
}

TEST(ReportHistogram, RoundBinsWithZeroOnAnEdge) {
  Histogram h = binValues({-10, -10, 14.95, 0, 0.5}, 25);
  EXPECT_EQ(h.Width, 1);  // span 24.95 / 25 rounds up to 1
  EXPECT_EQ(h.Start, -10);
  ASSERT_EQ(h.Counts.size(), 25u);  // [-10, -9) ... [14, 15)
  EXPECT_EQ(h.Counts[0], 2);
  // A trade at exactly 0 is a loss: it goes to the bin that ends at 0,
  // drawn as losses, as the Trades card counts it.
  EXPECT_EQ(h.Counts[9], 1);   // [-1, 0]
  EXPECT_EQ(h.Counts[10], 1);  // (0, 1): 0.5
  EXPECT_EQ(h.Counts[24], 1);
  EXPECT_NE(roiHistogramSVG(h).find("ROI -1% to 0%: 1 trades</title><rect class=\"bar loss\""),
            std::string::npos);

  h = binValues({-0.3, 0.45}, 30);  // span 0.025 -> width 0.025
  EXPECT_DOUBLE_EQ(h.Width, 0.025);
  EXPECT_EQ(h.Counts.front() + h.Counts.back(), 2);

  h = binValues({3, 3}, 30);
  EXPECT_EQ(h.Width, 1);
  EXPECT_EQ(h.Counts, std::vector<int64_t>{2});

  EXPECT_TRUE(binValues({}, 30).Counts.empty());

  h = binValues({-1e12, 1e12, 0}, 30);  // the widest values a trade line may hold
  int64_t total = 0;
  for (int64_t c : h.Counts) total += c;
  EXPECT_EQ(total, 3);
  EXPECT_LE(h.Counts.size(), 120u);
  EXPECT_FALSE(roiHistogramSVG(h).empty());
}

TEST(ReportHistogram, TinyAndExtremeSpans) {
  // Both values lie within a subnormal of each other: the round step of the
  // span underflows to 0, and bins of width 1 hold them: 0 is a loss, in
  // the bin that ends at 0, the other above it.
  Histogram h = binValues({0, 1.5e-322}, 30);
  EXPECT_EQ(h.Width, 1);
  EXPECT_EQ(h.Start, -1);
  EXPECT_EQ(h.Counts, (std::vector<int64_t>{1, 1}));

  // The span divides to 0: width 1, and the two values fall on either side
  // of the zero edge, [-1, 0) and [0, 1).
  h = binValues({-5e-324, 5e-324}, 30);
  EXPECT_EQ(h.Width, 1);
  EXPECT_EQ(h.Start, -1);
  EXPECT_EQ(h.Counts, (std::vector<int64_t>{1, 1}));

  const double dmax = std::numeric_limits<double>::max();
  const std::vector<double> extremes[] = {
      {1e12, std::nextafter(1e12, 2e12)},
      {-1e12, std::nextafter(-1e12, 0.0), 0},
      {1e-300, 2e-300},
      {std::numeric_limits<double>::denorm_min()},
      {-dmax, dmax},
      {dmax, dmax},
  };
  for (const std::vector<double>& values : extremes) {
    for (int targetBins : {1, 30}) {
      h = binValues(values, targetBins);
      EXPECT_TRUE(h.Width > 0 && std::isfinite(h.Width)) << values.front();
      int64_t total = 0;
      for (int64_t c : h.Counts) total += c;
      EXPECT_EQ(total, static_cast<int64_t>(values.size())) << values.front();
      EXPECT_GE(h.Counts.size(), 1u);
      EXPECT_LE(h.Counts.size(), 4u * targetBins);
      EXPECT_NE(roiHistogramSVG(h).find("</svg>"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// The labels of the win-rate legend.
std::string winRateLegend(const std::string& page) {
  const size_t at = page.find("legend-win-rate");
  return page.substr(at, page.find("</svg>", at) - at);
}

TEST(ReportPage, WinRateScaleNeverEndsBelowTheLargestRate) {
  // Rates of 52, 55 and 58 %: the scale spans 50 to 60 %, whatever the
  // float error of 0.6 - 0.5.
  Report r;
  std::istringstream in(line("A", "strategy1_baseline", "1h", "0.1", 50, 26, "1") +
                        line("A", "strategy1_baseline", "1h", "0.2", 20, 11, "1") +
                        line("A", "strategy1_baseline", "1h", "0.3", 50, 29, "1"));
  ASSERT_EQ(addResultsStream(r, "f", in), "");
  const std::string legend = winRateLegend(renderPage(r, PageOptions{}));
  EXPECT_NE(legend.find(">50%</text>"), std::string::npos) << legend;
  EXPECT_NE(legend.find(">60%</text>"), std::string::npos) << legend;
  EXPECT_EQ(legend.find(">45%</text>"), std::string::npos) << legend;
}

TEST(ReportHistogram, LabelsHaveTheDecimalsOfTheBinWidth) {
  struct Case {
    double width;
    int decimals;
  } cases[] = {{5, 0}, {1, 0}, {0.5, 1}, {0.25, 2}, {0.05, 2}, {0.025, 3}, {0.005, 3}, {2e-7, 7}};
  for (const Case& c : cases) EXPECT_EQ(binDecimals(c.width), c.decimals) << c.width;
  // Trades between 4.95 and 5: bins of 0.002, labelled with 3 decimals.
  std::vector<double> values;
  for (int i = 0; i <= 10; i++) values.push_back(4.95 + 0.005 * i);
  const Histogram h = binValues(values, 30);
  const std::string svg = roiHistogramSVG(h);
  EXPECT_NE(svg.find(">4.950</text>"), std::string::npos) << svg;
  EXPECT_EQ(svg.find(">4.95</text>"), std::string::npos);
  EXPECT_EQ(binEdgeLabel(1.0000002, 7), "1.0000002");
}

TEST(ReportPage, ProblemsStandAtTheTop) {
  Report r = sampleReport();
  PageOptions options;
  options.Problems = {"b.jsonl: no result record in 0 lines", "the files mix <runs>"};
  const std::string page = renderPage(r, options);
  const size_t problems = page.find("id=\"problems\"");
  ASSERT_NE(problems, std::string::npos);
  EXPECT_LT(problems, page.find("id=\"summary\""));
  EXPECT_NE(page.find("<li>the files mix &lt;runs&gt;</li>"), std::string::npos);
}

// The navigation names the sections in the order the page shows them.
TEST(ReportPage, NavigationFollowsThePage) {
  PageOptions options;
  options.HistoryHTML =
      "<section id=\"runs\"></section><section id=\"strategies\"></section>"
      "<section id=\"consistency\"></section><section id=\"changes\"></section>";
  options.Runs = 2;
  options.VerdictHTML = "<section id=\"verdict\"></section>";
  options.OutOfSampleHTML = "<section id=\"oos\"></section>";
  options.TrackHTML = "<section id=\"track\"></section>";
  options.ChartsHTML = "<section id=\"charts\"></section>";
  MarketMoves market;
  market.Intervals.push_back(IntervalMove{"1h", 3, 2, 2.5});
  options.Market = &market;
  const std::string page = renderPage(sampleReport(), options);
  const std::string nav = page.substr(page.find("<nav>"), page.find("</nav>") - page.find("<nav>"));
  const std::regex link("href=\"#([a-z]+)\"");
  size_t previous = 0;
  int links = 0;
  for (auto it = std::sregex_iterator(nav.begin(), nav.end(), link); it != std::sregex_iterator();
       ++it, ++links) {
    const size_t at = page.find("id=\"" + (*it)[1].str() + "\"", page.find("</nav>"));
    ASSERT_NE(at, std::string::npos) << (*it)[1];
    EXPECT_GT(at, previous) << (*it)[1];
    previous = at;
  }
  // The verdict; the latest run (summary, ranking, edge or luck, market);
  // the history (runs, strategies, across runs, changes, track record); the
  // detail (heatmaps, symbols, failed series, trades, charts, input files).
  EXPECT_EQ(links, 16);
}

}  // namespace
}  // namespace corvane
