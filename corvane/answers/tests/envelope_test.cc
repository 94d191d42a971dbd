// Tests of the envelope decoding: instrument and candle answers, through the
// general reader and the fast path for compact candle answers.

#include "envelope.h"

#include <algorithm>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "candle_answer.h"

namespace corvane {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// A candle envelope left over from an earlier attempt.
CandleResp prefilledCandles() {
  // Every field is set to a non-empty value, so that expectPrefilled can tell an untouched
  // envelope from one that a failed or null decode wrote into.
  CandleResp r;
  r.Code = "51000";
  r.Msg = "old";
  r.Data = candleRowsOf({{"1", "2", "3", "4", "5", "6"}});
  return r;
}

// Checks all three fields against what prefilledCandles sets. The tests use it after decodes that
// must leave the target unchanged: syntax errors, a top-level null, or a value that is not an
// object.
void expectPrefilled(const CandleResp& r) {
  EXPECT_EQ(r.Code, "51000");
  EXPECT_EQ(r.Msg, "old");
  EXPECT_EQ(allRowStrings(r.Data), (Rows{{"1", "2", "3", "4", "5", "6"}}));
}

// Builds s repeated n times; for example, repeat("[", 3) gives "[[[". It supplies the deep
// nesting, the long numbers and the lists at the instrument bound.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(EnvelopeDecode, ReadsCandleAnswer) {
  CandleResp r;
  // Rows come back in the order sent with every field kept as text, columns past the sixth
  // included. Nothing is sorted or parsed at this stage.
  std::string err = decodeCandleResp(
      R"({"code":"0","msg":"","data":[["1700000060000","2","3","1","2.5","10","0","0","1"],)"
      R"(["1700000000000","1","2","0.5","2","7","0","0","0"]]})",
      &r);
  EXPECT_EQ(err, "");
  EXPECT_EQ(r.Code, "0");
  EXPECT_EQ(r.Msg, "");
  EXPECT_EQ(allRowStrings(r.Data), (Rows{{"1700000060000", "2", "3", "1", "2.5", "10", "0", "0", "1"},
                          {"1700000000000", "1", "2", "0.5", "2", "7", "0", "0", "0"}}));
}

TEST(EnvelopeDecode, ReadsInstrumentsWithAnyKeyCase) {
  InstrumentResp r;
  // Member names match whatever their case, both in the envelope and in each instrument, so
  // "CODE", "Msg", "INSTID" and "SETTLECCY" all reach their fields.
  std::string err = decodeInstrumentResp(
      R"({"CODE":"0","Msg":"ok","DATA":[)"
      R"({"INSTID":"BTC-USDT-SWAP","State":"live","SETTLECCY":"USDT","CtType":"linear"},)"
      R"({"instId":"ETH-USD-SWAP","state":"suspend","settleCcy":"ETH","ctType":"inverse"}]})",
      &r);
  EXPECT_EQ(err, "");
  EXPECT_EQ(r.Code, "0");
  EXPECT_EQ(r.Msg, "ok");
  ASSERT_EQ(r.Data.size(), 2u);
  EXPECT_EQ(r.Data[0].InstID, "BTC-USDT-SWAP");
  EXPECT_EQ(r.Data[0].State, "live");
  EXPECT_EQ(r.Data[0].SettleCcy, "USDT");
  EXPECT_EQ(r.Data[0].CtType, "linear");
  EXPECT_EQ(r.Data[1].InstID, "ETH-USD-SWAP");
  EXPECT_EQ(r.Data[1].State, "suspend");
  EXPECT_EQ(r.Data[1].SettleCcy, "ETH");
  EXPECT_EQ(r.Data[1].CtType, "inverse");
}

TEST(EnvelopeDecode, KeysFoldingToAsciiLetters) {
  // U+017F LATIN SMALL LETTER LONG S folds to 's', as escape or as UTF-8;
  // other characters outside ASCII never match.
  InstrumentResp r;
  EXPECT_EQ(decodeInstrumentResp(
                "{\"m\\u017fg\":\"escaped\",\"data\":[{\"\xC5\xBFTATE\":\"live\","
                "\"inst\xC3\x8D" "d\":\"not a match\"}]}",
                &r),
            "");
  EXPECT_EQ(r.Msg, "escaped");
  ASSERT_EQ(r.Data.size(), 1u);
  EXPECT_EQ(r.Data[0].State, "live");
  EXPECT_EQ(r.Data[0].InstID, "");
}

TEST(EnvelopeDecode, DuplicateMembersLaterWins) {
  struct Case {
    const char* body;
    const char* code;
    Rows data;
  };
  // Members that fold to the same field are applied in document order, so the last one decides. A
  // later data array replaces the earlier rows entirely, and a later null leaves no rows at all.
  const Case cases[] = {
      {R"({"code":"1","Code":"2"})", "2", {}},
      {R"({"Code":"2","code":"1"})", "1", {}},
      {R"({"data":[["a"]],"DATA":[["b"],["c"]]})", "", {{"b"}, {"c"}}},
      {R"({"data":[["a"]],"data":null})", "", {}},
  };
  for (const Case& c : cases) {
    CandleResp r;
    EXPECT_EQ(decodeCandleResp(c.body, &r), "") << c.body;
    EXPECT_EQ(r.Code, c.code) << c.body;
    EXPECT_EQ(allRowStrings(r.Data), c.data) << c.body;
  }
}

TEST(EnvelopeDecode, SkipsUnknownMembers) {
  InstrumentResp r;
  // Unknown members may hold any value (objects, arrays, numbers, booleans, null) and are skipped
  // whole. An instId at the top level or inside a nested object never reaches the instrument; only
  // the one directly in the element does.
  std::string err = decodeInstrumentResp(
      R"({"instId":"top level is no field","extra":{"code":"9","data":[1,{"b":null}],"c":true},)"
      R"("code":"0","data":[{"instId":"X","nested":{"instId":"Y"},"lever":[1,2.5,-3e-7],)"
      R"("state":"live","more":[[[]]]}],"tail":"x"})",
      &r);
  EXPECT_EQ(err, "");
  EXPECT_EQ(r.Code, "0");
  ASSERT_EQ(r.Data.size(), 1u);
  EXPECT_EQ(r.Data[0].InstID, "X");
  EXPECT_EQ(r.Data[0].State, "live");
}

TEST(EnvelopeDecode, NumbersOfAnySizeInUnknownMembers) {
  // The 400-digit integer is used both alone and with a fraction and an exponent far past the
  // range of double, showing that skipped numbers are checked for syntax only, never converted.
  const std::string digits = repeat("9", 400);
  CandleResp r;
  std::string err = decodeCandleResp(
      R"({"msg":"1e400 \"1e400","a":1e400,"b":[-1e999,)" + digits + "," + digits +
          R"(.5e-99999,123456789012345678901234567890],"c":1e-400,"code":"0"})",
      &r);
  EXPECT_EQ(err, "");
  EXPECT_EQ(r.Code, "0");
  EXPECT_EQ(r.Msg, "1e400 \"1e400");

  // Such a number where text is expected is a type error, not a syntax error.
  CandleResp typed;
  // The error names both the JSON type found and the member. Decoding carries on past it, so the
  // later msg is still stored.
  err = decodeCandleResp(R"({"code":1e400,"msg":"m"})", &typed);
  EXPECT_NE(err.find("number"), std::string::npos) << err;
  EXPECT_NE(err.find("code"), std::string::npos) << err;
  EXPECT_EQ(typed.Msg, "m");
}

TEST(EnvelopeDecode, IgnoresBytesAfterTheValue) {
  CandleResp r;
  // Decoding stops once the first complete top-level value is read. What follows it is never
  // examined, whether text, a second object or a byte that is not UTF-8.
  EXPECT_EQ(decodeCandleResp(R"({"code":"0"}garbage)", &r), "");
  EXPECT_EQ(r.Code, "0");
  EXPECT_EQ(decodeCandleResp(R"({"code":"1"} {"code":"2"})", &r), "");
  EXPECT_EQ(r.Code, "1");
  EXPECT_EQ(decodeCandleResp("{\"code\":\"3\"}\xFF{", &r), "");
  EXPECT_EQ(r.Code, "3");
}

TEST(EnvelopeDecode, NotWellFormedStoresNothing) {
  // One hundred thousand open brackets with no closing ones: input that is both very deep and cut
  // short, which must end in an error.
  const std::string deep = repeat("[", 100000);
  const char* const cases[] = {
      "",
      " \t\r\n",
      "<html><body><h1>502 Bad Gateway</h1></body></html>",
      R"({"code":"0","msg":"","data":[["1700000000000","1")",
      R"({"code":"0","msg":"","data":[["1700000000000","1"],)",
      R"({"code":)",
      "tru",
      R"({"code":"0",})",
      R"({"code":"0" "msg":""})",
      R"({"code":"0","data":[01]})",
      R"({"a":1e400,"b":01})",
      R"({"a":1e400,)",
      "{\"msg\":\"line\nfeed\"}",
      // A type error before the syntax error does not matter.
      R"({"code":0,"msg":"m",)",
      deep.c_str(),
  };
  for (const char* body : cases) {
    // Each body starts from a prefilled envelope, so expectPrefilled catches any value stored
    // before the syntax error was met. The type-error case shows that an error found earlier still
    // stores nothing once the syntax fails.
    CandleResp r = prefilledCandles();
    std::string err = decodeCandleResp(body, &r);
    // Only the first 60 bytes are shown in a failure message, since the deep case alone is 100000
    // bytes long.
    std::string shown = std::string(body).substr(0, 60);
    EXPECT_FALSE(err.empty()) << shown;
    // Whatever the input, the 100000-byte case and the HTML page included, the error is held to
    // one line of under 200 bytes.
    EXPECT_EQ(err.find('\n'), std::string::npos) << err;
    EXPECT_LT(err.size(), 200u) << err;
    expectPrefilled(r);
  }

  CandleResp r;
  // Empty input and input cut inside a string both report the end of input in exactly this
  // wording.
  EXPECT_EQ(decodeCandleResp("", &r), "unexpected end of JSON input");
  EXPECT_EQ(decodeCandleResp(R"({"code":"0)", &r), "unexpected end of JSON input");
}

TEST(EnvelopeDecode, TopLevelValueThatIsNoObject) {
  CandleResp r = prefilledCandles();
  // A top-level null is accepted and changes nothing. Every other value that is not an object is
  // refused with "cannot decode" and also leaves the target untouched.
  EXPECT_EQ(decodeCandleResp(" null ", &r), "");
  expectPrefilled(r);

  const char* const wrong[] = {R"([{"code":"0"}])", R"("0")", "0", "true", "1e400"};
  for (const char* body : wrong) {
    CandleResp w = prefilledCandles();
    std::string err = decodeCandleResp(body, &w);
    EXPECT_NE(err.find("cannot decode"), std::string::npos) << body << ": " << err;
    expectPrefilled(w);
  }
}

TEST(EnvelopeDecode, NullMembers) {
  CandleResp r = prefilledCandles();
  // Null code and msg keep their old values, while a null data empties the rows.
  EXPECT_EQ(decodeCandleResp(R"({"code":null,"msg":null,"data":null})", &r), "");
  EXPECT_EQ(r.Code, "51000");
  EXPECT_EQ(r.Msg, "old");
  EXPECT_EQ(rowCount(r.Data), 0u);

  // A null row is an empty row, a null string an empty string.
  CandleResp rows;
  // Positions are kept: the null row stays in place as an empty row rather than being dropped.
  EXPECT_EQ(decodeCandleResp(R"({"data":[null,["1",null,"2"]]})", &rows), "");
  EXPECT_EQ(allRowStrings(rows.Data), (Rows{{}, {"1", "", "2"}}));

  // A null instrument is a zero instrument; a null text keeps it empty.
  InstrumentResp inst;
  // The old element does not survive. Array elements are fresh, so the null decodes to an
  // all-empty Instrument, not to OLD.
  inst.Data = {Instrument{"OLD", "live", "USDT", "linear"}};
  EXPECT_EQ(decodeInstrumentResp(R"({"data":[null,{"instId":"A","state":null}]})", &inst), "");
  ASSERT_EQ(inst.Data.size(), 2u);
  EXPECT_EQ(inst.Data[0].InstID, "");
  EXPECT_EQ(inst.Data[1].InstID, "A");
  EXPECT_EQ(inst.Data[1].State, "");
  EXPECT_EQ(inst.Data[1].SettleCcy, "");
}

TEST(EnvelopeDecode, ArrayReplacesTheListWithFreshElements) {
  InstrumentResp r;
  // Two old entries with filled fields are set up so that any carry-over by position would show in
  // State or SettleCcy of the single new element.
  r.Data = {Instrument{"OLD", "live", "USDT", "linear"}, Instrument{"OLD2", "", "", ""}};
  EXPECT_EQ(decodeInstrumentResp(R"({"data":[{"instId":"NEW"}]})", &r), "");
  ASSERT_EQ(r.Data.size(), 1u);
  EXPECT_EQ(r.Data[0].InstID, "NEW");
  EXPECT_EQ(r.Data[0].State, "");
  EXPECT_EQ(r.Data[0].SettleCcy, "");
}

TEST(EnvelopeDecode, WrongTypesFailAfterStoringWhatFits) {
  CandleResp r = prefilledCandles();
  // One body puts wrong types in code, msg, a row and fields. Decoding continues past each one,
  // storing whatever fits and leaving each mistyped member as it was.
  std::string err = decodeCandleResp(
      R"({"code":0,"msg":true,"data":[["1","2"],5,["3",4,{"x":"y"},[],"6"],{"a":[1]},["7"]]})",
      &r);
  // The first wrong value is the one reported.
  EXPECT_NE(err.find("number"), std::string::npos) << err;
  EXPECT_NE(err.find("code"), std::string::npos) << err;
  // Code and msg keep their prefilled values, since neither 0 nor true is text.
  EXPECT_EQ(r.Code, "51000");
  EXPECT_EQ(r.Msg, "old");
  // Each mistyped row becomes an empty row and each mistyped field an empty string. So 5 and
  // {"a":[1]} give {}, and 4, {"x":"y"} and [] give the three empty fields between "3" and "6".
  EXPECT_EQ(allRowStrings(r.Data), (Rows{{"1", "2"}, {}, {"3", "", "", "", "6"}, {}, {"7"}}));

  struct Case {
    const char* body;
    const char* mentions;
  };
  // Each error names the path of the wrong value: data for the member, data[] for a row, and
  // data[][] for a field in a row.
  const Case candleCases[] = {
      {R"({"code":"0","msg":["m"]})", "msg"},
      {R"({"code":"0","data":{}})", "data"},
      {R"({"code":"0","data":"x"})", "data"},
      {R"({"code":"0","data":[["1",2]]})", "data[][]"},
      {R"({"code":"0","data":[["1",false]]})", "data[][]"},
      {R"({"code":"0","data":["row"]})", "data[]"},
  };
  for (const Case& c : candleCases) {
    CandleResp cr;
    err = decodeCandleResp(c.body, &cr);
    EXPECT_NE(err.find(c.mentions), std::string::npos) << c.body << ": " << err;
    // code comes before the wrong value in every body and is stored all the same.
    EXPECT_EQ(cr.Code, "0") << c.body;
  }
  const Case instrumentCases[] = {
      {R"({"code":"0","data":[{"instId":5}]})", "instId"},
      {R"({"code":"0","data":[{"state":{}}]})", "state"},
      {R"({"code":"0","data":["x"]})", "data[]"},
      {R"({"code":"0","data":[[]]})", "data[]"},
  };
  for (const Case& c : instrumentCases) {
    InstrumentResp ir;
    err = decodeInstrumentResp(c.body, &ir);
    EXPECT_NE(err.find(c.mentions), std::string::npos) << c.body << ": " << err;
    EXPECT_EQ(ir.Code, "0") << c.body;
    // The mistyped element still takes its place in the list, so the size is one.
    EXPECT_EQ(ir.Data.size(), 1u) << c.body;
  }
}

TEST(EnvelopeDecode, InvalidUtf8BecomesReplacementCharacter) {
  struct Case {
    std::string body;
    std::string msg;
  };
  const Case cases[] = {
      {"{\"msg\":\"a\xFF" "b\"}", "a\xEF\xBF\xBD" "b"},
      // A sequence cut short: each of its bytes is replaced.
      {"{\"msg\":\"\xE2\x82x\"}", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
      // Overlong form and an encoded surrogate.
      {"{\"msg\":\"\xC0\xAF\xED\xA0\x80\"}", repeat("\xEF\xBF\xBD", 5)},
      // Well-formed text, escapes included, is kept.
      {"{\"msg\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\\u00e9\\ud83d\\ude00\"}",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\xA9\xF0\x9F\x98\x80"},
      // Surrogate escapes without their partner, also in an ignored member;
      // an escaped backslash before "u" is no escape.
      {R"({"msg":"a\ud800b\udc00\\ud800","x":"\udbff"})",
       "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\\ud800"},
      {R"({"msg":"\ud83d\ud83d\ude00"})", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    CandleResp r;
    EXPECT_EQ(decodeCandleResp(c.body, &r), "");
    EXPECT_EQ(r.Msg, c.msg);
  }
  CandleResp rows;
  // The bad byte in the row field is replaced. The key with a bad byte inside matches no field, so
  // Code stays empty.
  EXPECT_EQ(decodeCandleResp("{\"data\":[[\"1\x80\"]],\"co\xFF" "de\":\"9\"}", &rows), "");
  EXPECT_EQ(allRowStrings(rows.Data), (Rows{{"1\xEF\xBF\xBD"}}));
  EXPECT_EQ(rows.Code, "");
}

TEST(EnvelopeDecode, DeepNestingDoesNotCrash) {
  const size_t depth = 100000;
  const std::string nested = repeat("[", depth) + repeat("]", depth);
  CandleResp r;
  // A hundred thousand nested arrays inside an unknown member are skipped without stopping the
  // decode, and the code after them is still stored.
  EXPECT_EQ(decodeCandleResp(R"({"x":)" + nested + R"(,"code":"0"})", &r), "");
  EXPECT_EQ(r.Code, "0");
  // The same nesting is refused with an error when it is the top-level value, when it is inside
  // data, or when it is built from nested objects that are cut short.
  EXPECT_NE(decodeCandleResp(nested, &r), "");
  EXPECT_NE(decodeCandleResp(R"({"code":"0","data":[)" + nested + "]}", &r), "");
  EXPECT_NE(decodeCandleResp(repeat(R"({"a":)", depth), &r), "");
}

// The rows are held as length-prefixed fields in one buffer; whatever the
// reader, every field comes back as it was, and the series built from the
// rows is the one parseCandle gives on each row's strings.
TEST(EnvelopeDecode, RowsKeepEveryFieldThroughBothReaders) {
  // Fields of 127, 128, 16384 and 200000 bytes send lengths of several sizes through the
  // length-prefixed buffer.
  const std::string f127(127, 'a'), f128(128, 'b'), f16384(16384, 'c'), f200k(200000, 'd');
  struct Case {
    std::string body;
    Rows want;
    bool wantError;
  };
  // Rows with seven fields, with five fields, with a non-numeric time and with a NaN volume; the
  // five-field row is later left out of the series by the size check.
  const Case cases[] = {
      {R"({"code":"0","data":[["3","1","2","0.5","1","9"],["1","1","1","1","1","1","x"],)"
       R"(["2","1","1","1","1"],["bad","1","1","1","1","1"],["0","1","1","1","1","NaN"]]})",
       {{"3", "1", "2", "0.5", "1", "9"}, {"1", "1", "1", "1", "1", "1", "x"},
        {"2", "1", "1", "1", "1"}, {"bad", "1", "1", "1", "1", "1"},
        {"0", "1", "1", "1", "1", "NaN"}},
       false},
      {R"({"code":"0","data":[[],[""],["",""],[]]})", {{}, {""}, {"", ""}, {}}, false},
      {R"({"code":"0","data":[[")" + f127 + R"(",")" + f128 + R"("],[")" + f16384 + R"("],[")" +
           f200k + R"(","1"]]})",
       {{f127, f128}, {f16384}, {f200k, "1"}},
       false},
      {R"({"code":"0","data":[["a\u0000b","\u00e9"]]})",
       {{std::string("a\0b", 3), "\xC3\xA9"}},
       false},
      {R"({"code":"0","data":[["a"]],"data":[["b","c"]]})", {{"b", "c"}}, false},
      {R"({"code":"0","data":[["a"]],"data":null})", {}, false},
      {R"({"code":"0","data":[["1"],7,["2",{"x":[1]},null,3],null,["4"]]})",
       {{"1"}, {}, {"2", "", "", ""}, {}, {"4"}},
       true},
  };
  for (const Case& c : cases) {
    // Each body goes through both readers. Their errors and rows must match, and candleRowsOf on
    // the expected strings must build the same buffer the general reader built.
    CandleResp fast, general;
    const std::string fastErr = decodeCandleResp(c.body, &fast);
    const std::string generalErr = decodeCandleRespGeneral(c.body, &general);
    EXPECT_EQ(fastErr, generalErr) << c.body;
    EXPECT_EQ(!fastErr.empty(), c.wantError) << c.body << ": " << fastErr;
    EXPECT_EQ(allRowStrings(fast.Data), c.want) << c.body;
    EXPECT_EQ(allRowStrings(general.Data), c.want) << c.body;
    EXPECT_EQ(candleRowsOf(c.want), general.Data) << c.body;

    std::vector<Candle> want;
    // The expected series is rebuilt by hand: rows with at least six fields that parseCandle
    // accepts, sorted by OpenTime. candlesFromAnswer must give the same count in the same order.
    for (const auto& row : c.want) {
      const ParsedCandle p = parseCandle(row);
      if (row.size() >= 6 && p.ok) want.push_back(p.candle);
    }
    std::sort(want.begin(), want.end(),
              [](const Candle& a, const Candle& b) { return a.OpenTime < b.OpenTime; });
    const CandlesResult got = candlesFromAnswer(general);
    ASSERT_EQ(got.candles.size(), want.size()) << c.body;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got.candles[i].OpenTime, want[i].OpenTime) << c.body;
      // Volume is compared only by whether it is NaN, since NaN never equals itself.
      EXPECT_EQ(std::isnan(got.candles[i].Volume), std::isnan(want[i].Volume)) << c.body;
      EXPECT_EQ(got.candles[i].High, want[i].High) << c.body;
    }
  }
}

// The instrument list is bounded by its element count, nulls and elements of
// other types included; past it nothing is stored.
TEST(EnvelopeDecode, InstrumentListsPastTheBoundAreRefused) {
  // Exactly kMaxInstruments elements: one object, a null and kMaxInstruments - 2 empty objects.
  // The null counts toward the bound like any element.
  const std::string atBound =
      R"({"code":"0","data":[{"instId":"A"},null)" + repeat(",{}", kMaxInstruments - 2) + "]}";
  InstrumentResp r;
  EXPECT_EQ(decodeInstrumentResp(atBound, &r), "");
  ASSERT_EQ(r.Data.size(), kMaxInstruments);
  EXPECT_EQ(r.Data[0].InstID, "A");

  // kMaxInstruments empty objects followed by a number puts one element past the bound. The size
  // error is reported rather than the element's wrong type, and the old envelope, Data included,
  // is left as it was.
  const std::string pastBound = R"({"code":"0","data":[)" +
                                repeat("{},", kMaxInstruments) + R"(5]})";
  InstrumentResp old;
  old.Code = "51000";
  old.Data = {Instrument{"OLD", "live", "USDT", "linear"}};
  EXPECT_EQ(decodeInstrumentResp(pastBound, &old), "response body too large");
  EXPECT_EQ(old.Code, "51000");
  ASSERT_EQ(old.Data.size(), 1u);
  EXPECT_EQ(old.Data[0].InstID, "OLD");
}

// The compact answers the exchange sends take a fast path; every body must
// decode exactly as the general reader decodes it, whichever path it takes.
TEST(EnvelopeDecodeFastPath, AgreesWithTheGeneralReader) {
  // Compact answers and near misses: other key order or case, a space, escapes, raw and bad UTF-8,
  // unknown members, wrong types, a null data, syntax errors, trailing bytes and values that are
  // not objects.
  const char* bodies[] = {
      R"({"code":"0","msg":"","data":[["1700000000000","1.5","2","1","1.75","10","x","y","1"]]})",
      R"({"code":"0","msg":"","data":[]})",
      R"({"code":"0","msg":"","data":[[],["1"],["1","2","3","4","5","6"]]})",
      R"({"data":[["1","2"]],"code":"51001","msg":"Instrument ID does not exist"})",
      R"({"code":"0","code":"1","data":[["a"]],"data":[["b"]]})",
      R"({"code":"0"}trailing <html> and "quotes")",
      R"({})",
      R"({"code":"0","msg":"caf\u00e9","data":[]})",
      "{\"code\":\"0\",\"msg\":\"caf\xc3\xa9\",\"data\":[]}",
      "{\"code\":\"0\",\"msg\":\"bad \xff byte\",\"data\":[]}",
      R"({ "code":"0","data":[]})",
      R"({"Code":"0","data":[]})",
      R"({"code":"0","extra":[1,{"a":null}],"data":[["1"]]})",
      R"({"code":0,"data":[["1"]]})",
      R"({"code":"0","data":[["1",2]]})",
      R"({"code":"0","data":null})",
      R"({"code":"0","data":[["1"],]})",
      R"({"code":"0","data":[["1"]])",
      R"({"code":"0","msg":"tab	inside","data":[]})",
      R"([["1"]])",
      R"(null)",
      "",
  };
  for (const char* body : bodies) {
    // Each body runs on both a fresh and a prefilled envelope, so the two paths must also agree on
    // what they leave untouched.
    for (bool prefilled : {false, true}) {
      CandleResp fast, general;
      if (prefilled) {
        fast.Code = general.Code = "old";
        fast.Msg = general.Msg = "old msg";
        fast.Data = general.Data = candleRowsOf({{"old", "row"}});
      }
      std::string fastErr = decodeCandleResp(body, &fast);
      std::string generalErr = decodeCandleRespGeneral(body, &general);
      EXPECT_EQ(fastErr, generalErr) << body;
      EXPECT_EQ(fast.Code, general.Code) << body;
      EXPECT_EQ(fast.Msg, general.Msg) << body;
      EXPECT_EQ(allRowStrings(fast.Data), allRowStrings(general.Data)) << body;
    }
  }
}

}  // namespace
}  // namespace corvane
