// Benchmarks of the envelope decoding and of candle parsing on answers shaped
// like the exchange's: 300 candle rows of nine strings, and an instrument
// list.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "envelope.h"

namespace corvane {
namespace {

// A candle answer of `rows` rows, newest first, with prices around 37000.
std::string candleAnswer(int rows) {
  // The body opens with code "0" and an empty message, then the row array, as a successful
  // answer's does.
  std::string body = R"({"code":"0","msg":"","data":[)";
  const int64_t start = 1700000000000;
  for (int i = 0; i < rows; ++i) {
    // Row i opens (rows - 1 - i) minutes after start: with 300 rows, row 0 opens at start + 299 *
    // 60000 and row 299 at start itself.
    const int64_t time = start + int64_t{60000} * (rows - 1 - i);
    // The modulus keeps prices between 3700000 and 3719999 cents; for i = 1 that is 3707919 cents,
    // written as "37079.19".
    const int cents = 3700000 + (i * 7919) % 20000;
    const std::string price = std::to_string(cents / 100) + "." + std::to_string(cents % 100);
    if (i > 0) body += ',';
    // Each row holds nine string fields: the open time, the price and three variants of it with a
    // digit appended, a volume, two further amounts, and "0" on the first row but "1" on every
    // later one.
    body += "[\"" + std::to_string(time) + "\",\"" + price + "\",\"" + price + "1\",\"" +
            price + "2\",\"" + price + "3\",\"" + std::to_string(100 + i) + ".25\",\"" +
            std::to_string(3700000 + i) + ".4\",\"" + std::to_string(3700000 + i) +
            ".4\",\"" + (i == 0 ? "0" : "1") + "\"]";
  }
  body += "]}";
  return body;
}

// An instrument list of count entries that share every field but the index inside instFamily and
// instId.
std::string instrumentAnswer(int count) {
  std::string body = R"({"code":"0","msg":"","data":[)";
  for (int i = 0; i < count; ++i) {
    if (i > 0) body += ',';
    body += R"({"alias":"","baseCcy":"","category":"1","ctMult":"1","ctType":"linear",)"
            R"("ctVal":"0.01","ctValCcy":"SYM","expTime":"","instFamily":"SYM)" +
            std::to_string(i) + R"(-USDT","instId":"SYM)" + std::to_string(i) +
            R"(-USDT-SWAP","instType":"SWAP","lever":"100","listTime":"1611916828000",)"
            R"("lotSz":"1","maxIcebergSz":"100000000.0000000000000000","maxLmtAmt":"20000000",)"
            R"("maxLmtSz":"100000000","maxMktAmt":"","maxMktSz":"12000","minSz":"1",)"
            R"("settleCcy":"USDT","state":"live","tickSz":"0.1","uly":"SYM-USDT"})";
  }
  body += "]}";
  return body;
}

// Decodes body over and over.
void decodeRepeatedly(benchmark::State& state, const std::string& body) {
  // The response is declared inside the loop, so every iteration decodes into a newly constructed
  // one.
  for (auto _ : state) {
    CandleResp r;
    std::string err = decodeCandleResp(body, &r);
    benchmark::DoNotOptimize(err);
    // Keeping the decoded field buffer observable stops the compiler from discarding the decode
    // along with its result.
    benchmark::DoNotOptimize(r.Data.fields.data());
  }
  // Throughput is reported as body bytes decoded.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}

void BM_DecodeCandleAnswer(benchmark::State& state) {
  decodeRepeatedly(state, candleAnswer(300));
}
BENCHMARK(BM_DecodeCandleAnswer);

// The same answer with one stray byte in its message: the body is copied once
// to repair it.
void BM_DecodeCandleAnswerInvalidUtf8(benchmark::State& state) {
  std::string body = candleAnswer(300);
  // The offset 7 is the length of "msg":", so the 0xFF byte lands just after the message's opening
  // quote, inside its text.
  body.insert(body.find(R"("msg":"")") + 7, 1, '\xFF');
  decodeRepeatedly(state, body);
}
BENCHMARK(BM_DecodeCandleAnswerInvalidUtf8);

void BM_ParseCandleRows(benchmark::State& state) {
  CandleResp r;
  // Decoding runs once, outside the timed loop, so only row extraction and parsing are timed; a
  // failed decode stops the benchmark instead of timing an empty series.
  if (!decodeCandleResp(candleAnswer(300), &r).empty()) {
    state.SkipWithError("decode failed");
    return;
  }
  for (auto _ : state) {
    int64_t sum = 0;
    for (size_t i = 0; i < rowCount(r.Data); ++i) {
      std::string_view fields[6];
      // A candle needs the first six fields, so a shorter row is skipped.
      if (firstFields(r.Data, i, fields, 6) < 6) continue;
      ParsedCandle p = parseCandleFields(fields);
      // Summing the open times and keeping each Close observable stops the parse from being
      // optimized away.
      sum += p.candle.OpenTime;
      benchmark::DoNotOptimize(p.candle.Close);
    }
    benchmark::DoNotOptimize(sum);
  }
  // Items count all 300 rows, including any that were skipped.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 300);
}
BENCHMARK(BM_ParseCandleRows);

void BM_DecodeInstrumentAnswer(benchmark::State& state) {
  const std::string body = instrumentAnswer(300);
  for (auto _ : state) {
    InstrumentResp r;
    std::string err = decodeInstrumentResp(body, &r);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(r.Data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_DecodeInstrumentAnswer);

}  // namespace
}  // namespace corvane
