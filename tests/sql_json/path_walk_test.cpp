// Paths over stored JSONB walk their leading member and subscript steps on
// the bytes. Oracle: the same document as JSON text, which is always parsed
// whole; every path function must give the same value or the same error,
// and the walk must actually be taken where it may be.
#include <gtest/gtest.h>

#include <cstdlib>

#include <random>
#include <string>
#include <vector>

#include "helpers.hpp"
#include "jsonpath/parser.hpp"
#include "sql/json/path_bridge.hpp"
#include "sql/json/path_functions.hpp"
#include "sql/json/path_walk.hpp"

namespace dz::sql {
namespace {

using testing::jb;
using testing::js;
using testing::show;
using testing::tx;

std::string outcome(const Result<Value, SqlError>& r) { return r ? show(*r) : "error: " + r.error().display(); }

// Every path function over `doc` as JSONB and as JSON text, side by side.
void expect_same(const std::string& doc, const std::string& path, const std::optional<std::string>& vars,
                 bool silent, const std::string& trace) {
  using Fn = Result<Value, SqlError> (*)(std::span<const Value>, const CancelFlag*);
  const Fn functions[] = {jsonb_path_exists, jsonb_path_query_first, jsonb_path_query_array};
  for (Fn f : functions) {
    std::vector<Value> on_jsonb{jb(doc), tx(path)}, on_json{js(doc), tx(path)};
    if (vars || silent) {
      on_jsonb.push_back(vars ? jb(*vars) : Value());
      on_json.push_back(vars ? jb(*vars) : Value());
      on_jsonb.push_back(Value::boolean(silent));
      on_json.push_back(Value::boolean(silent));
    }
    EXPECT_EQ(outcome(f(on_jsonb, nullptr)), outcome(f(on_json, nullptr))) << trace;
  }
  EXPECT_EQ(outcome(json_path_exists_op(jb(doc), tx(path), nullptr)),
            outcome(json_path_exists_op(js(doc), tx(path), nullptr)))
      << trace;
}

// What the walk makes of a path: "no walk", "nothing", "complete" or the
// rest of the path's text.
std::string walk_of(const std::string& doc, const std::string& path) {
  auto parsed = jsonpath::parse_json_path(path);
  EXPECT_TRUE(parsed) << path;
  CancelProbe probe(nullptr);
  const Value d = jb(doc);
  auto walked = walk_jsonb_path(d.as_bytes(), *parsed, probe);
  EXPECT_TRUE(walked) << path;
  if (!*walked) return "no walk";
  if ((*walked)->nothing) return "nothing";
  if ((*walked)->complete) return "complete";
  return jsonpath::to_path_text(*(*walked)->rest);
}

// A subscript past the 32-bit range fails as it does on JSON text, from the
// top of an array and from a member reached on the bytes.
TEST(JsonbPathWalk, SubscriptBeyondTheIntegerRangeFails) {
  const std::string out_of_range = "error: invalid value: JSON path eval: jsonpath array subscript is out of integer range";
  for (const char* path : {"$[3000000000]", "$[2147483648]", "$.a[3000000000]", "$.a[0][3000000000]"}) {
    const std::string doc = std::string(path).starts_with("$.a") ? R"({"a": [[1], 2]})" : "[1, 2, 3]";
    EXPECT_EQ(outcome(jsonb_path_query_array(std::vector<Value>{jb(doc), tx(path)}, nullptr)), out_of_range) << path;
    expect_same(doc, path, std::nullopt, false, path);
    expect_same(doc, path, std::nullopt, true, path);
  }
}

TEST(JsonbPathWalk, WalksOnlyWhatTheWholeDocumentWouldGive) {
  const std::string doc = R"({"a": {"b": [10, {"c": 3}, [1, 2]], "k": "x"}, "n": 1, "arr": [{"c": 1}, {"c": 5}]})";
  struct Case {
    const char* path;
    const char* walk;
  } cases[] = {
      {"$.a.b", "complete"},
      {"$.a.b[1].c", "complete"},
      {"$.a.nope", "nothing"},
      {"$.a.b[7]", "nothing"},
      {"$.n.x", "lax $.\"x\""},  // a member of a number: the evaluator's (nothing, in lax mode)
      {"$.arr.c", "lax $.\"c\""},  // lax unwrapping is the evaluator's
      {"$.arr[*] ? (@.c > 2)", "lax $[*] ? (@.\"c\" > 2)"},
      {"$.a.b[last]", "lax $[last]"},
      {"$.a.b[2147483647]", "nothing"},
      // Beyond the 32-bit subscript range: the evaluator refuses it.
      {"$.a.b[2147483648]", "lax $[2147483648]"},
      {"$.a.b[3000000000]", "lax $[3000000000]"},
      {"$.n[3000000000]", "lax $[3000000000]"},
      {"$.nope[3000000000]", "nothing"},
      {"$.a.b.size()", "lax $.size()"},
      {"$.a ? (@.k == $.n)", "no walk"},  // the filter reads the root
      {"$.a ? (@.k == $x)", "no walk"},
      {"$.a.keyvalue()", "no walk"},
      {"strict $.a.b", "no walk"},
      {"$", "no walk"},
      {"$.a.b[0] + 1", "no walk"},
      {"$.a.b[0] == 10", "no walk"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(walk_of(doc, c.path), c.walk) << c.path;
    expect_same(doc, c.path, std::nullopt, false, c.path);
    expect_same(doc, c.path, R"({"x": "x"})", true, c.path);
  }
}

// A random document over a few keys, nested a few levels.
std::string random_doc(std::mt19937& rng, int depth) {
  const int pick = static_cast<int>(rng() % (depth > 0 ? 8 : 5));
  switch (pick) {
    case 0: return "null";
    case 1: return std::to_string(static_cast<int>(rng() % 7) - 2);
    case 2: return rng() % 2 ? "true" : "2.5";
    case 3:
    case 4: return "\"" + std::string(1, static_cast<char>('a' + rng() % 3)) + "\"";
    case 5: {
      std::string out = "[";
      for (size_t n = rng() % 4, i = 0; i < n; ++i) out += (i ? ", " : "") + random_doc(rng, depth - 1);
      return out + "]";
    }
    default: {
      std::string out = "{";
      for (size_t n = rng() % 4, i = 0; i < n; ++i) {
        out += (i ? ", \"" : "\"") + std::string(1, static_cast<char>('a' + rng() % 3)) + "\": " + random_doc(rng, depth - 1);
      }
      return out + "}";
    }
  }
}

std::string random_path(std::mt19937& rng) {
  static const char* steps[] = {".a", ".b", ".c", "[0]", "[1]", "[3]", "[*]", ".*", "[last]", "[0 to 1]",
                                "? (@ > 1)", "? (@.a == \"a\")", "? (@ == $.a)", "? (exists (@.b))", ".size()",
                                ".type()", ".keyvalue()", ".double()", "? (@ == $x)", "**", "[2147483648]"};
  std::string path = rng() % 6 == 0 ? "strict $" : "$";
  for (size_t n = rng() % 5, i = 0; i < n; ++i) {
    // Walkable steps first more often, as real paths are written.
    path += i < 2 && rng() % 3 != 0 ? steps[rng() % 6] : steps[rng() % std::size(steps)];
  }
  if (rng() % 10 == 0) path += " == 1";
  return path;
}

TEST(JsonbPathWalk, RandomPathsAgreeWithTheWholeDocument) {
  const uint32_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  size_t walked = 0;
  for (int round = 0; round < 3000; ++round) {
    // Mostly objects at the top, as stored documents are.
    const std::string doc = rng() % 4 ? "{\"a\": " + random_doc(rng, 3) + ", \"b\": " + random_doc(rng, 3) + "}"
                                      : random_doc(rng, 4);
    const std::string path = random_path(rng);
    const bool silent = rng() % 3 == 0;
    const std::optional<std::string> vars =
        rng() % 4 == 0 ? std::optional<std::string>(rng() % 5 ? R"({"x": 1})" : "[1]") : std::nullopt;
    expect_same(doc, path, vars, silent, doc + "  " + path);
    if (auto parsed = jsonpath::parse_json_path(path)) {
      CancelProbe probe(nullptr);
      const Value d = jb(doc);
      auto w = walk_jsonb_path(d.as_bytes(), *parsed, probe);
      if (w && *w) ++walked;
    }
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(walked, 300u);
}

}  // namespace
}  // namespace dz::sql
