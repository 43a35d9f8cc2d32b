// The operators and functions that the evaluator hands to the JSON and
// text-search layers reach them with the right operands.
#include <gtest/gtest.h>

#include "base/cancel_flag.hpp"
#include "eval_harness.hpp"

namespace dz::sql {
namespace {

TEST(Subsystems, JsonAndTextSearchDispatch) {
  testing::Harness h;
  const testing::Case cases[] = {
      {"'{\"a\":1}'::JSONB -> 'a'", "jsonb:1"},
      {"'{\"a\":\"x\"}'::JSONB ->> 'a'", "text:x"},
      {"'[1,2,3]'::JSONB -> -1", "jsonb:3"},
      {"'{\"a\":{\"b\":[10,20]}}'::JSONB #>> '{a,b,1}'", "text:20"},
      {"'{\"a\":1,\"b\":2}'::JSONB @> '{\"a\":1}'::JSONB", "boolean:TRUE"},
      {"'{\"a\":1,\"b\":2}'::JSONB <@ '{\"a\":1}'::JSONB", "boolean:FALSE"},
      {"'{\"a\":1}'::JSONB ? 'a'", "boolean:TRUE"},
      {"'{\"a\":[1,2]}'::JSONB @? '$.a[*] ? (@ > 1)'", "boolean:TRUE"},
      {"'[1]'::JSONB || '[2]'::JSONB", "jsonb:[1,2]"},
      {"JSONB_HAS_KEY('{\"a\":1}'::JSONB, 'a')", "boolean:TRUE"},
      {"TO_JSON(NULL)", "null:NULL"},
      {"ROW_TO_JSON(NULL)", "json:null"},
      {"JSON_SET('{\"a\":1}'::JSON, '{b}', '2'::JSON)", "json:{\"a\":1,\"b\":2}"},
      {"TO_TSVECTOR('english', 'the cats sat') @@ TO_TSQUERY('english', 'cat')", "boolean:TRUE"},
      {"LENGTH(TO_TSVECTOR('simple', 'a b c a'))", "integer:3"},
      {"TO_TSVECTOR('simple', 'b a') || TO_TSVECTOR('simple', 'c')", "tsvector:'a':2 'b':1 'c':1"},
      {"'{\"a\":1}' -> 'a'", "error: type mismatch: expected JSON or JSONB, got TEXT"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.run(c.sql), c.expected) << c.sql;
  const CancelFlag flag = CancelFlag::make();
  flag.cancel();
  h.session.cancel = &flag;
  EXPECT_EQ(h.run("'{\"a\":1}'::JSONB -> 'a'"), "error: storage error: the operation was cancelled");
  EXPECT_EQ(h.run("'{\"a\":1}' -> 'a'"), "error: type mismatch: expected JSON or JSONB, got TEXT");
}

// `@@` over a JSON document answers TRUE when any item of the path is the
// boolean true and FALSE for everything else, where the function
// jsonb_path_match would insist on exactly one boolean.
TEST(Subsystems, JsonPathMatchOperatorTakesAnyTrueItem) {
  testing::Harness h;
  const testing::Case cases[] = {
      {"'{\"a\":1}'::JSONB @@ '$.a == 1'", "boolean:TRUE"},
      {"'{\"a\":1}'::JSONB @@ '$.a == 2'", "boolean:FALSE"},
      {"'{\"a\":1}'::JSONB @@ '$.a'", "boolean:FALSE"},
      {"'{\"a\":1}'::JSONB @@ '$.b'", "boolean:FALSE"},
      {"'[true,false]'::JSONB @@ '$[*]'", "boolean:TRUE"},
      {"'[false,null,1,\"true\",true]'::JSONB @@ '$[*]'", "boolean:TRUE"},
      {"'[false,null,1,\"true\"]'::JSONB @@ '$[*]'", "boolean:FALSE"},
      {"'[]'::JSONB @@ '$[*]'", "boolean:FALSE"},
      {"'{\"a\":[1,2]}'::JSON @@ '$.a[*] > 1'", "boolean:TRUE"},
      {"NULL::JSONB @@ '$'", "null:NULL"},
      // Path errors still raise.
      {"'{\"a\":1}'::JSONB @@ 'strict $.b'", "error: invalid value: JSON path eval: JSON object does not contain key \"b\""},
      // The function keeps its own rule.
      {"JSONB_PATH_MATCH('{\"a\":1}'::JSONB, '$.a')", "error: invalid value: jsonb_path_match: result is not a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.run(c.sql), c.expected) << c.sql;
  const std::string syntax_error = h.run("'{\"a\":1}'::JSONB @@ '$.a +'");
  EXPECT_EQ(syntax_error.substr(0, 7), "error: ");
  EXPECT_EQ(syntax_error, h.run("JSONB_PATH_EXISTS('{\"a\":1}'::JSONB, '$.a +')"));
}

}  // namespace
}  // namespace dz::sql
