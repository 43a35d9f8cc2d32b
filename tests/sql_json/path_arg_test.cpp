#include <gtest/gtest.h>

#include "helpers.hpp"
#include "sql/json/path_arg.hpp"

namespace dz::sql {
namespace {

using testing::in;
using testing::jb;
using testing::js;
using testing::tx;

// "k:a i:0 *" for key a, index 0, wildcard; or the error text.
std::string steps_of(const Result<JsonPathSteps, SqlError>& r) {
  if (!r) return r.error().display();
  std::string out;
  for (const JsonPathStep& s : *r) {
    if (!out.empty()) out += ' ';
    switch (s.kind) {
      case JsonPathStep::Kind::Key: out += "k:" + s.key; break;
      case JsonPathStep::Kind::Index: out += "i:" + std::to_string(s.index); break;
      case JsonPathStep::Kind::Wildcard: out += "*"; break;
    }
  }
  return out.empty() ? "(none)" : out;
}

std::string path(const Value& arg) {
  CancelProbe none;
  return steps_of(parse_path_arg(arg, none));
}

TEST(PathArg, TextForms) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"{a,b,0}", "k:a k:b i:0"},
      {"{ \"a b\" , +1 }", "k:a b i:1"},
      {"{\"1\"}", "i:1"},
      {"{-0}", "i:0"},
      {"{a,}", "k:a k:"},
      {"{}", "(none)"},
      {"{\xe2\x80\x83" "a\xc2\xa0}", "k:a"},  // Unicode white space trimmed
      {"{a", "k:{a"},
      {" {a}", "k: {a}"},
      {"a.b", "k:a.b"},
      {"", "k:"},
      {"$", "(none)"},
      {"$.a[0]", "k:a i:0"},
      {"$.a[-1]", "k:a i:-1"},
      {"$[\"x y\"]", "k:x y"},
      {"$['k']", "k:k"},
      {"$[*]", "*"},
      {"$[ * ]", "*"},
      {"$[ 1 ]", "k: 1 "},
      {"$.a.", "k:a"},
      {"$..a", "k:a"},
      {"$a", "(none)"},
      {"$.\"q\"", "k:\"q\""},
      {"$.a[0", "invalid value: unterminated index"},
      {"{9223372036854775807,-9223372036854775808,9223372036854775808}",
       "i:9223372036854775807 i:-9223372036854775808 k:9223372036854775808"},
  };
  for (const Case& c : cases) EXPECT_EQ(path(tx(c.text)), c.want) << c.text;
  CancelProbe none;
  EXPECT_EQ(steps_of(parse_dollar_path("  $  ", none)), "(none)");
  EXPECT_EQ(steps_of(parse_dollar_path(" $.a ", none)), "k:a");
}

TEST(PathArg, ArrayAndIntegerForms) {
  for (const Value& v : {js("[\"a\", 0, -1]"), jb("[\"a\", 0, -1]")}) EXPECT_EQ(path(v), "k:a i:0 i:-1");
  EXPECT_EQ(path(js("[\"0\"]")), "k:0");
  EXPECT_EQ(path(js("[\"a\", 1.5]")), "invalid value: path index out of range");
  EXPECT_EQ(path(js("[1.0]")), "invalid value: path index out of range");
  EXPECT_EQ(path(js("[9223372036854775808]")), "invalid value: path index out of range");
  EXPECT_EQ(path(js("[\"a\", null]")), "invalid value: path segments must be strings or integers");
  EXPECT_EQ(path(js("{\"a\":1}")), "invalid value: path must be a JSON array");
  EXPECT_EQ(path(js("[]")), "(none)");
  EXPECT_EQ(path(in(2)), "i:2");
  EXPECT_EQ(path(in(-1)), "i:-1");
  EXPECT_EQ(path(Value::boolean(true)), "type mismatch: expected TEXT or path array, got BOOLEAN");
  EXPECT_EQ(path(Value::null()), "type mismatch: expected TEXT or path array, got NULL");
}

}  // namespace
}  // namespace dz::sql
