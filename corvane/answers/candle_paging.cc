// The pages of one candle series. See candle_paging.h.

#include "candle_paging.h"

#include <algorithm>
#include <charconv>

#include "answer_caps.h"
#include "schema.h"

namespace corvane {

namespace {

// The first line of a file of pages; candlesFromKeptPages refuses a paged file that does not start
// with it.
constexpr std::string_view kPagesHeader = "corvane-pages 1\n";

// Only depths beyond the default page back; at want 300 or less page 1 is the whole series.
bool paged(const PagingOptions& opts) { return opts.want > kDefaultCandles; }

// The limit is the endpoint's maximum capped by what is still missing: want 1000 with 300 held on
// history gives min(100, 700) = 100, with 950 held it gives 50.
int64_t pageLimit(const CandlePaging& p, CandleEndpoint endpoint) {
  const int64_t most = endpoint == CandleEndpoint::Candles ? kCandlesPageLimit : kHistoryPageLimit;
  return std::min<int64_t>(most, p.opts.want - static_cast<int64_t>(p.held.size()));
}

// The usable rows of a page, in the answer's order; with a bound, only
// those that open before it.
size_t keepRows(CandlePaging& p, const CandleRows& rows, std::optional<int64_t> before) {
  size_t added = 0;
  for (size_t i = 0; i < rowCount(rows); ++i) {
    std::string_view fields[6];
    if (firstFields(rows, i, fields, 6) < 6) continue;
    ParsedCandle c = parseCandleFields(fields);
    if (!c.ok || (before.has_value() && c.candle.OpenTime >= *before)) continue;
    // The first usable row of the whole paging sets T outright; oldest starts at 0, so taking the
    // minimum would keep that 0.
    if (p.held.empty() && added == 0) {
      p.oldest = c.candle.OpenTime;
    } else {
      p.oldest = std::min(p.oldest, c.candle.OpenTime);
    }
    // Rows are held in the order taken; pagedSeries sorts them.
    p.held.push_back(c.candle);
    added++;
  }
  return added;
}

void keepAnswer(CandlePaging& p, std::string_view body) {
  if (!p.opts.keepPages) return;
  // Unpaged, the kept answer is page 1's body as is, which is what candlesFromKeptPages reads back
  // when want <= 300.
  if (!paged(p.opts)) {
    p.kept.assign(body);
    return;
  }
  // Paged, the header is written once, then each body framed by its length and a newline, the same
  // framing encodePages writes.
  if (p.kept.empty()) p.kept.assign(kPagesHeader);
  p.kept += std::to_string(body.size());
  p.kept += '\n';
  p.kept.append(body);
}

// Whether the series needs no further page once page p.pages is taken.
bool complete(const CandlePaging& p) {
  if (p.done) return true;
  if (static_cast<int64_t>(p.held.size()) >= p.opts.want) return true;
  return p.opts.stopAt.has_value() && p.oldest <= *p.opts.stopAt;
}

}  // namespace

size_t keptAnswerCap(int64_t want) {
  // Reading back allows one page's cap at the default depth or less, else the larger cap of a file
  // of pages.
  return want > kDefaultCandles ? kMaxKeptPagesBytes : kCandleBodyCap;
}

CandlePaging startPaging(const PagingOptions& opts) {
  CandlePaging p;
  p.opts = opts;
  p.next.endpoint = CandleEndpoint::Candles;
  // Page 1 asks for min(want, 300): want 120 asks for 120, want 1000 for 300.
  p.next.limit = std::min(opts.want, kCandlesPageLimit);
  return p;
}

void takePage(CandlePaging& p, const CandleResp& env, std::string_view body) {
  if (p.done) return;
  // The request is copied before p.next is overwritten, because the branches below judge this page
  // by what was asked.
  const PageRequest asked = p.next;
  p.pages++;
  p.pageBytes += body.size();
  // The byte bound applies only to paged series; an unpaged series is never stopped here.
  if (paged(p.opts) && p.pageBytes > kMaxSeriesPageBytes) {
    // The error ends the paging; pagedSeries then returns the error and no candles.
    p.err = kBodyTooLarge;
    p.done = true;
    return;
  }
  keepAnswer(p, body);
  const auto rowsInData = static_cast<int64_t>(rowCount(env.Data));
  if (p.pages == 1) {
    const size_t added = keepRows(p, env.Data, std::nullopt);
    // Page 1 ends the paging when unpaged, when it has fewer than 300 rows, or when none is
    // usable: a page of 250 rows ends it even at want 1000.
    p.done = !paged(p.opts) || rowsInData < kCandlesPageLimit || added == 0;
  } else {
    // A later page keeps only rows older than the after it asked with, so a row repeated across
    // pages is never held twice.
    const size_t added = keepRows(p, env.Data, asked.after);
    const bool shortPage = rowsInData < asked.limit;
    // A short candles page switches to the history endpoint without ending the series.
    if (asked.endpoint == CandleEndpoint::Candles && shortPage) {
      p.next.endpoint = CandleEndpoint::History;  // the candles endpoint's horizon
    } else if (shortPage || added == 0) {
      p.done = true;
    }
  }
  if (complete(p)) {
    p.done = true;
    return;
  }
  // The next page asks for rows older than T, at the limit left for its endpoint.
  p.next.after = p.oldest;
  p.next.limit = pageLimit(p, p.next.endpoint);
}

CandlesResult pagedSeries(CandlePaging& p) {
  CandlesResult result;
  if (!p.err.empty()) {
    result.err = p.err;
    return result;
  }
  // The rows are moved out, releasing the paging's hold on them, then sorted ascending.
  std::vector<Candle> series = std::move(p.held);
  p.held = {};
  std::sort(series.begin(), series.end(),
            [](const Candle& a, const Candle& b) { return a.OpenTime < b.OpenTime; });
  // The newest want are kept: want 1000 with 1050 held erases the 50 oldest.
  if (paged(p.opts) && static_cast<int64_t>(series.size()) > p.opts.want) {
    series.erase(series.begin(),
                 series.end() - static_cast<std::ptrdiff_t>(p.opts.want));
  }
  result.candles = std::move(series);
  if (result.candles.size() < kMinCandles) {
    result.err = "candles too few: " + std::to_string(result.candles.size());
  }
  // The body is empty unless keepPages was set.
  result.body = std::move(p.kept);
  p.kept = {};
  return result;
}

size_t pagingBytes(const CandlePaging& p) {
  // Capacity rather than size, since reserved memory is held whether or not it is filled.
  return p.held.capacity() * sizeof(Candle) + p.kept.capacity();
}

std::string pagePathAndQuery(std::string_view escapedInst, std::string_view escapedBar,
                             const PageRequest& page) {
  std::string s = page.endpoint == CandleEndpoint::Candles ? "/api/v5/market/candles"
                                                           : "/api/v5/market/history-candles";
  s += "?instId=";
  s.append(escapedInst);
  s += "&bar=";
  s.append(escapedBar);
  // after is appended only when set, so page 1's query has none.
  if (page.after.has_value()) s += "&after=" + std::to_string(*page.after);
  s += "&limit=" + std::to_string(page.limit);
  return s;
}

std::string encodePages(const std::vector<std::string>& bodies) {
  std::string out(kPagesHeader);
  for (const std::string& body : bodies) {
    out += std::to_string(body.size());
    out += '\n';
    out += body;
  }
  return out;
}

namespace {

// The next page of a kept answer file at *pos: its bytes, or false when
// the file holds no well-formed page there.
bool nextKeptPage(std::string_view file, size_t* pos, std::string_view* page) {
  const size_t eol = file.find('\n', *pos);
  // The length line must be non-empty and at most 12 bytes long.
  if (eol == std::string_view::npos || eol == *pos || eol - *pos > 12) return false;
  size_t size = 0;
  const auto [end, ec] = std::from_chars(file.data() + *pos, file.data() + eol, size);
  // from_chars must consume the whole line, so text such as "12a" is refused.
  if (ec != std::errc() || end != file.data() + eol) return false;
  // Compared as size against the bytes left after the newline, so a huge length cannot overflow a
  // sum.
  if (size > file.size() - eol - 1) return false;
  *page = file.substr(eol + 1, size);
  *pos = eol + 1 + size;
  return true;
}

CandlesResult failedResult(std::string err) {
  CandlesResult r;
  r.err = std::move(err);
  return r;
}

}  // namespace

CandlesResult candlesFromKeptPages(std::string_view file, int64_t want, size_t pageCap) {
  // At an unpaged depth the file is page 1's body itself, judged like any single answer.
  if (want <= kDefaultCandles) {
    if (file.size() > pageCap) return failedResult(kBodyTooLarge);
    return candlesFromBody(file);
  }
  if (file.substr(0, kPagesHeader.size()) != kPagesHeader) {
    return failedResult("kept pages: not a file of pages");
  }
  PagingOptions opts;
  opts.want = want;
  CandlePaging p = startPaging(opts);
  size_t pos = kPagesHeader.size();
  CandleResp env;
  // Pages are fed through the same paging as the download, so the paging decides how many pages
  // the file must hold; running out first is an error.
  while (!p.done) {
    std::string_view page;
    if (!nextKeptPage(file, &pos, &page)) {
      return failedResult("kept pages: page " + std::to_string(p.pages + 1) + " is missing");
    }
    // Each page is checked against the cap before it is decoded.
    if (page.size() > pageCap) return failedResult(kBodyTooLarge);
    std::string err = judgeCandleBody(page, &env);
    if (!err.empty()) return failedResult(err);
    takePage(p, env, page);
  }
  // Bytes left over mean the file holds pages the paging would never have asked for.
  if (pos != file.size()) {
    return failedResult("kept pages: more pages than the series takes");
  }
  return pagedSeries(p);
}

}  // namespace corvane
