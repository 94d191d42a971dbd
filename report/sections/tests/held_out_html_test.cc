// Tests of the out-of-sample lines: when there is no probability of
// overfitting, the line says why.

#include "held_out_html.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(OutOfSampleHTML, NoProbabilityOfOverfittingSaysWhy) {
  struct Case {
    const char* name;
    int64_t rows;
    bool computed;
    int64_t unplaced;
    const char* says;
  };
  const std::vector<Case> cases{
      {"one row", 1, false, 0, "no figure, as 1 row can be judged; it takes 2 or more"},
      // 21 rows, none of whose 696 trades has a block: no split has a pick.
      {"no trade placed", 21, true, 696,
       "no figure, as no trade of the 21 rows that can be judged can be placed in the window: "
       "696 trades have no exit_index, or no result line giving its series' candle count"},
  };
  for (const Case& c : cases) {
    OutOfSample o;
    o.HasTradesFile = true;
    o.JudgedRows = c.rows;
    o.Unplaced = c.unplaced;
    o.Overfit.Computed = c.computed;
    o.Overfit.Rows = c.rows;
    const std::string html = outOfSampleHTML(o);
    EXPECT_NE(html.find(c.says), std::string::npos) << c.name << ": " << html;
  }
}

}  // namespace
}  // namespace corvane
