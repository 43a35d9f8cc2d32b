// The SQL-facing handlers: argument rules, NULLs, types and messages.
#include <gtest/gtest.h>

#include <cmath>

#include "base/cancel_flag.hpp"
#include "fts_test_util.hpp"
#include "sql/fts/sql_functions.hpp"

namespace dz::sql::fts {
namespace {

using testing::Bytes;
using testing::hex;
using testing::to_hex;

Value T(const char* s) { return Value::text(s); }
Value I(int64_t i) { return Value::integer(i); }
Value N() { return Value::null(); }

std::string run(SqlResult r) {
  if (!r) return "error: " + r.error().display();
  const Value& v = *r;
  switch (v.kind()) {
    case ValueKind::Null: return "NULL";
    case ValueKind::Boolean: return v.as_bool() ? "true" : "false";
    case ValueKind::Integer: return std::to_string(v.as_integer());
    case ValueKind::Text: return std::string(v.as_text());
    case ValueKind::TsQuery: return tsquery_to_text(v.as_bytes());
    case ValueKind::TsVector: return to_hex(Bytes(v.as_bytes().begin(), v.as_bytes().end()));
    case ValueKind::Real: return std::to_string(v.as_real());
    default: return "?";
  }
}

SqlResult call(const char* upper, std::vector<Value> args) {
  return fts_call_constructor(fts_query_function_kind(upper), args, nullptr);
}
Value tsvector_of(const char* config, const char* text) { return *call("TO_TSVECTOR", {T(config), T(text)}); }
Value tsquery_of(const char* config, const char* text) { return *call("TO_TSQUERY", {T(config), T(text)}); }

TEST(SqlFunctions, ConstructorKinds) {
  EXPECT_EQ(fts_query_function_kind("TO_TSVECTOR"), 0);
  EXPECT_EQ(fts_query_function_kind("TO_TSQUERY"), 1);
  EXPECT_EQ(fts_query_function_kind("PLAINTO_TSQUERY"), 2);
  EXPECT_EQ(fts_query_function_kind("PHRASETO_TSQUERY"), 3);
  EXPECT_EQ(fts_query_function_kind("WEBSEARCH_TO_TSQUERY"), 4);
  for (const char* other : {"to_tsvector", "TO_TSVECTORS", "NUMNODE", "", "TS_RANK"})
    EXPECT_EQ(fts_query_function_kind(other), FTS_NOT_A_CONSTRUCTOR) << other;
}

TEST(SqlFunctions, ConstructorArguments) {
  EXPECT_EQ(run(call("TO_TSVECTOR", {T("The cats")})), "00 01 00 00 00 03 00 63 61 74 01 00 02 00");
  EXPECT_EQ(run(call("TO_TSVECTOR", {})), "error: invalid value: to_tsvector requires 1 or 2 arguments");
  EXPECT_EQ(run(call("WEBSEARCH_TO_TSQUERY", {T("a"), T("b"), T("c")})),
            "error: invalid value: websearch_to_tsquery requires 1 or 2 arguments");
  EXPECT_EQ(run(call("TO_TSQUERY", {I(1), N()})), "NULL");
  EXPECT_EQ(run(call("TO_TSQUERY", {I(1), T("a")})), "error: type mismatch: expected TEXT (config), got INTEGER");
  EXPECT_EQ(run(call("TO_TSQUERY", {T("french"), I(1)})), "error: type mismatch: expected TEXT, got INTEGER");
  EXPECT_EQ(run(call("TO_TSQUERY", {T("french"), T("a")})),
            "error: unsupported: unknown text search configuration: french");
  EXPECT_EQ(run(call("TO_TSQUERY", {T("english"), T("the & cat")})),
            "error: invalid value: tsquery: lexeme 'the' is a stop-word");
  EXPECT_EQ(run(call("WEBSEARCH_TO_TSQUERY", {T("english"), T("cat dog or -fish")})), "('cat' & 'dog' | !'fish')");
  EXPECT_EQ(run(call("PHRASETO_TSQUERY", {T("english"), T("cat in the hat")})), "'cat' <3> 'hat'");
  EXPECT_EQ(run(call("PLAINTO_TSQUERY", {T("the and of")})),
            "error: invalid value: tsquery would be empty (input had only stop-words?)");
  EXPECT_EQ(run(call("TO_TSVECTOR", {T("simple"), T("The The the")})),
            "00 01 00 00 00 03 00 74 68 65 03 00 01 00 02 00 03 00");
}

TEST(SqlFunctions, StripAndSetweight) {
  Value v = tsvector_of("simple", "b a b");
  EXPECT_EQ(run(fts_setweight(std::vector<Value>{v, T("A")}, nullptr)),
            "00 02 00 00 00 01 00 61 01 00 02 c0 01 00 62 02 00 01 c0 03 c0");
  EXPECT_EQ(run(fts_setweight(std::vector<Value>{v, T("E")}, nullptr)), "error: invalid value: unrecognized weight: 69");
  EXPECT_EQ(run(fts_setweight(std::vector<Value>{v}, nullptr)),
            "error: invalid value: setweight requires 2 argument(s), got 1");
  EXPECT_EQ(run(fts_setweight(std::vector<Value>{N(), I(1)}, nullptr)), "NULL");
  EXPECT_EQ(run(fts_setweight(std::vector<Value>{T("x"), T("A")}, nullptr)),
            "error: type mismatch: expected TSVECTOR, got TEXT");
  EXPECT_EQ(run(fts_setweight(std::vector<Value>{v, I(1)}, nullptr)), "error: type mismatch: expected TEXT, got INTEGER");
  EXPECT_EQ(run(fts_setweight(std::vector<Value>{v, T("Q"), I(3)}, nullptr)),
            "error: invalid value: unrecognized weight: 81");
  EXPECT_EQ(run(fts_setweight(std::vector<Value>{v, T("A"), I(3)}, nullptr)),
            "error: type mismatch: expected TEXT[], got INTEGER");
  Value list = Value::array({T("b"), N()});
  EXPECT_EQ(run(fts_setweight(std::vector<Value>{v, T("c"), list}, nullptr)),
            "00 02 00 00 00 01 00 61 01 00 02 00 01 00 62 02 00 01 40 03 40");
  EXPECT_EQ(run(fts_setweight(std::vector<Value>{v, T("c"), Value::array({T("b"), I(1)})}, nullptr)),
            "error: type mismatch: expected TEXT[], got INTEGER");
  EXPECT_EQ(run(fts_strip(std::vector<Value>{v}, nullptr)), "00 02 00 00 00 01 00 61 00 00 01 00 62 00 00");
  EXPECT_EQ(run(fts_strip(std::vector<Value>{N()}, nullptr)), "NULL");
  EXPECT_EQ(run(fts_strip(std::vector<Value>{}, nullptr)), "error: invalid value: strip requires 1 argument(s), got 0");
  EXPECT_EQ(run(fts_strip(std::vector<Value>{I(1)}, nullptr)), "error: type mismatch: expected TSVECTOR, got INTEGER");
  EXPECT_EQ(run(fts_strip(std::vector<Value>{Value::tsvector(hex("00 01 00"))}, nullptr)),
            "error: invalid value: truncated tsvector header");
}

TEST(SqlFunctions, ScalarFunctions) {
  Value q = tsquery_of("simple", "a & !b");
  EXPECT_EQ(run(fts_numnode(std::vector<Value>{q}, nullptr)), "4");
  EXPECT_EQ(run(fts_numnode(std::vector<Value>{N()}, nullptr)), "NULL");
  EXPECT_EQ(run(fts_numnode(std::vector<Value>{T("a")}, nullptr)), "error: type mismatch: expected TSQUERY, got TEXT");
  EXPECT_EQ(run(fts_numnode(std::vector<Value>{q, q}, nullptr)),
            "error: invalid value: numnode requires 1 argument(s), got 2");

  EXPECT_EQ(run(fts_ts_lexize(std::vector<Value>{T("english"), T("the")}, nullptr)), "NULL");
  EXPECT_EQ(run(fts_ts_lexize(std::vector<Value>{T("english"), T("running")}, nullptr)), "run");
  EXPECT_EQ(run(fts_ts_lexize(std::vector<Value>{T("simple"), T("The")}, nullptr)), "the");
  EXPECT_EQ(run(fts_ts_lexize(std::vector<Value>{T("simple")}, nullptr)),
            "error: invalid value: ts_lexize requires 2 arguments (config, word)");
  EXPECT_EQ(run(fts_ts_lexize(std::vector<Value>{T("simple"), I(1)}, nullptr)),
            "error: type mismatch: expected TEXT (word), got INTEGER");

  Value cat = tsquery_of("english", "cat");
  EXPECT_EQ(run(fts_ts_headline(std::vector<Value>{T("english"), T("The Cats sat with a cat."), cat}, nullptr)),
            "The <b>Cats</b> sat with a <b>cat</b>.");
  EXPECT_EQ(run(fts_ts_headline(std::vector<Value>{T("The Cats sat"), cat}, nullptr)), "The <b>Cats</b> sat");
  EXPECT_EQ(run(fts_ts_headline(std::vector<Value>{T("english"), T("The Cats"), cat, T("MaxWords=1")}, nullptr)),
            "The <b>Cats</b>");
  EXPECT_EQ(run(fts_ts_headline(std::vector<Value>{T("The Cats sat"), cat, T("opts")}, nullptr)),
            "error: unsupported: unknown text search configuration: the cats sat");
  EXPECT_EQ(run(fts_ts_headline(std::vector<Value>{I(1), cat}, nullptr)),
            "error: type mismatch: expected TEXT, got non-text");
  EXPECT_EQ(run(fts_ts_headline(std::vector<Value>{T("x"), T("y")}, nullptr)),
            "error: type mismatch: expected TSQUERY, got non-tsquery");
  EXPECT_EQ(run(fts_ts_headline(std::vector<Value>{T("x")}, nullptr)),
            "error: invalid value: ts_headline requires 2 to 4 arguments");

  Value v = tsvector_of("simple", "cat a b c cat");
  Value qc = tsquery_of("simple", "cat");
  auto r = fts_ts_rank(std::vector<Value>{v, qc}, false, nullptr);
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->as_real(), 0.2 * (1.0 + std::log(3.0)));
  EXPECT_EQ(run(fts_ts_rank(std::vector<Value>{v, qc, N()}, false, nullptr)), "NULL");
  EXPECT_EQ(run(fts_ts_rank(std::vector<Value>{v, qc, T("1")}, true, nullptr)),
            "error: type mismatch: expected INTEGER (norm), got TEXT");
  EXPECT_EQ(run(fts_ts_rank(std::vector<Value>{Value::array({}), qc}, false, nullptr)),
            "error: type mismatch: expected TSVECTOR, got ARRAY");
  EXPECT_EQ(run(fts_ts_rank(std::vector<Value>{v}, true, nullptr)), "error: invalid value: ts_rank_cd requires 2 or 3 arguments");
  EXPECT_EQ(run(fts_ts_rank(std::vector<Value>{N(), T("x")}, false, nullptr)), "NULL");
}

TEST(SqlFunctions, MatchOperatorPairs) {
  Value v = tsvector_of("english", "The cats sat");
  Value q = tsquery_of("english", "cat");
  EXPECT_EQ(run(eval_match_operator(v, q, nullptr, nullptr)), "true");
  EXPECT_EQ(run(eval_match_operator(q, v, nullptr, nullptr)), "true");
  EXPECT_EQ(run(eval_match_operator(T("cats sat"), T("cat"), nullptr, nullptr)), "true");
  EXPECT_EQ(run(eval_match_operator(T("cats sat"), q, nullptr, nullptr)), "true");
  EXPECT_EQ(run(eval_match_operator(v, T("sitting cats"), nullptr, nullptr)), "false");
  EXPECT_EQ(run(eval_match_operator(T("cats"), T("the"), nullptr, nullptr)),
            "error: invalid value: tsquery would be empty (input had only stop-words?)");
  EXPECT_EQ(run(eval_match_operator(N(), I(1), nullptr, nullptr)), "NULL");
  EXPECT_EQ(run(eval_match_operator(q, T("x"), nullptr, nullptr)),
            "error: type mismatch: expected JSONB @@ text, tsvector @@ tsquery, got TSQUERY @@ TEXT");
  EXPECT_EQ(run(eval_match_operator(I(1), q, nullptr, nullptr)),
            "error: type mismatch: expected JSONB @@ text, tsvector @@ tsquery, got INTEGER @@ TSQUERY");
  EXPECT_EQ(run(eval_match_operator(v, v, nullptr, nullptr)),
            "error: type mismatch: expected JSONB @@ text, tsvector @@ tsquery, got TSVECTOR @@ TSVECTOR");
  // JSON @@ path goes to the JSON layer's matcher.
  auto fake = [](const Value&, const Value& path, const CancelFlag*) -> SqlResult {
    return Value::boolean(path.as_text() == "$.a == 1");
  };
  EXPECT_EQ(run(eval_match_operator(Value::json("{\"a\":1}"), T("$.a == 1"), nullptr, fake)), "true");
}

TEST(SqlFunctions, OverflowedConcatStillRefusesPhrases) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "w ";
  Value big = tsvector_of("simple", text.c_str());
  auto joined = tsvector_concat(big.as_bytes(), tsvector_of("simple", "x").as_bytes(), nullptr);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->as_bytes()[0], 1);
  EXPECT_EQ(run(eval_match_operator(*joined, tsquery_of("simple", "a <-> b"), nullptr, nullptr)),
            "error: unsupported: tsvector position overflow; phrase queries unreliable");
}

TEST(SqlFunctions, InterruptedIsTheStorageError) {
  CancelFlag flag = CancelFlag::make();
  flag.cancel();
  auto r = fts_to_tsvector(true, "cat", &flag);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_interrupted());
}

}  // namespace
}  // namespace dz::sql::fts
