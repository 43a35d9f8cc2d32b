#include <gtest/gtest.h>

#include <random>
#include <string>
#include <functional>
#include <thread>

#include "jsonpath/parser.hpp"

using namespace dz::jsonpath;

namespace {

std::string printed(std::string_view text) {
  auto p = parse_json_path(text);
  if (!p) return "ERR " + p.error().display();
  return to_path_text(*p);
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string error_of(std::string_view text) {
  auto p = parse_json_path(text);
  return p ? std::string("<parsed>") : p.error().display();
}

TEST(PathParser, AcceptedTextsAndTheirTrees) {
  const std::pair<const char*, const char*> cases[] = {
      {"$", "lax $"},
      {"strict $.a", "strict $.\"a\""},
      {"STRICT $", "strict $"},
      {"Lax $", "lax $"},
      {"strict$", "strict $"},
      {"$.a == 1", "lax $.\"a\" == 1"},
      {"(1)", "lax 1"},
      {"((@))", "ERR at position 0, @ is not allowed in root expressions"},
      {"(1 + 2)", "lax (1 + 2)"},
      {"($.a == 1).type()", "lax ($.\"a\" == 1).type()"},
      {"($.a == 1)", "lax $.\"a\" == 1"},
      {"+1", "lax 1"},
      {"-1", "lax - 1"},
      {"+$.a", "lax + $.\"a\""},
      {"- -1", "lax - - 1"},
      {"1.50", "lax 1.50"},
      {"1e2", "lax 100"},
      {"0b101", "lax 5"},
      {"0x1F", "lax 31"},
      {"0b1_0", "lax 2"},
      {".5", "lax 0.5"},
      {"5.", "lax 5"},
      {"1_000.000_1", "lax 1000.0001"},
      {"1.2.3", "lax (1.2).\"3\""},
      {"$.**{2 to 2}", "lax $.**{2}"},
      {"$.**{5 to 2}", "lax $.**{5 to 2}"},
      {"$.**{1 to last}", "lax $.**{1 to last}"},
      {"$.**{last}", "lax $.**{last}"},
      {"$.decimal(10, 2)", "lax $.decimal(10, 2)"},
      {"$.decimal( 10 , -2 )", "lax $.decimal(10, -2)"},
      {"$.time()", "lax $.time()"},
      {"$.time(99999999999999999999)", "lax $.time(9223372036854775807)"},
      {"$ ? (@ like_regex \"a\" flag \"iii\")", "lax $ ? (@ like_regex \"a\" flag \"i\")"},
      {"$ ? (@ like_regex \"a\" flag \"imsqi\")", "lax $ ? (@ like_regex \"a\" flag \"imsq\")"},
      {"$.\"a b\"", "lax $.\"a b\""},
      {"$. a", "lax $.\"a\""},
      {"$.size", "lax $.\"size\""},
      {"$.size()", "lax $.size()"},
      {"$.SIZE()", "lax $.size()"},
      {"$.a starts with $x", "lax $.\"a\" starts with $x"},
      {"$.a startswith \"p\"", "lax $.\"a\" starts with \"p\""},
      {"!($.a == 1)", "lax !($.\"a\" == 1)"},
      {"!exists($.b)", "lax !(exists ($.\"b\"))"},
      {"($.a == 1) is unknown", "lax ($.\"a\" == 1) is unknown"},
      {"$[1 to last, 0]", "lax $[1 to last, 0]"},
      {"$.a[*] ? (@ > 1 && (@ < 5 || @ == 7))", "lax $.\"a\"[*] ? (@ > 1 && (@ < 5 || @ == 7))"},
      {"$ == \"a\\\"b\\n\"", "lax $ == \"a\\\"b\\n\""},
      {"-$.a.b", "lax - $.\"a\".\"b\""},
      {"$.a + 2 * 3 - 4 % 5 / 6", "lax $.\"a\" + 2 * 3 - 4 % 5 / 6"},
      {"$.datetime(\"YYYY\").type()", "lax $.datetime(\"YYYY\").type()"},
      {"$\xc4\xb0S", "lax $\xc4\xb0S"},
      {"$ ? (@ \xc4\xb0S UNKNOWN)", "ERR at position 2, syntax error at or near \"?\" of jsonpath input"},
      {"(@ == 1) \xc4\xb0S unknown", "ERR at position 0, @ is not allowed in root expressions"},
      {"$ ? ((@ == 1) \xc4\xb0S unknown)", "lax $ ? ((@ == 1) is unknown)"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(printed(in), want) << in;
}

TEST(PathParser, RefusedTextsWithPositions) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "at position 0, empty jsonpath"},
      {" \f", "at position 0, empty jsonpath"},
      {"strict", "at position 6, syntax error at end of jsonpath input"},
      {"NULL", "at position 0, syntax error at or near \"NULL\" of jsonpath input"},
      {"$.a == 1 x", "at position 4, syntax error at or near \"=\" of jsonpath input"},
      {"$.a +", "at position 4, syntax error at or near \"+\" of jsonpath input"},
      {"$ $", "at position 2, syntax error at or near \"$\" of jsonpath input"},
      {"$.a[1", "at position 3, syntax error at or near \"[\" of jsonpath input"},
      {"05", "at position 1, syntax error at or near \"5\" of jsonpath input"},
      {"0x_1", "at position 0, syntax error at or near \"0x_1\" of jsonpath input"},
      {"1e", "at position 0, syntax error at or near \"1e\" of jsonpath input"},
      {"$ == \"a\\q\"", "at position 7, syntax error at or near \"\\\" of jsonpath input"},
      {"$ == \"abc", "at position 9, syntax error at end of jsonpath input"},
      {"!($.a == 1) x", "at position 0, syntax error at or near \"!\" of jsonpath input"},
      {"$.a ? (@.b)", "at position 4, syntax error at or near \"?\" of jsonpath input"},
      {"$.a starts with 1", "at position 4, syntax error at or near \"starts\" of jsonpath input"},
      {"!$.a == 1", "at position 0, syntax error at or near \"!\" of jsonpath input"},
      {"$.** {1}", "at position 5, syntax error at or near \"{\" of jsonpath input"},
      {"$.**{4294967296}", "at position 4, syntax error at or near \"{\" of jsonpath input"},
      {"$.time(-1)", "at position 7, syntax error at or near \"-\" of jsonpath input"},
      {"$.size(1)", "at position 7, syntax error at or near \"1\" of jsonpath input"},
      {"$.decimal(10,)", "at position 13, syntax error at or near \")\" of jsonpath input"},
      {"$ ? (@ like_regex \"a\" flag \"ix\")",
       "at position 5, XQuery \"x\" flag (expanded regular expressions) is not implemented"},
      {"$ ? (@ like_regex \"a\" flag \"iz\")", "at position 5, Unrecognized flag character \"z\" in LIKE_REGEX predicate."},
      {"$ ? (@ like_regex \"a\" flag \"I\")", "at position 5, Unrecognized flag character \"I\" in LIKE_REGEX predicate."},
      {"$ ? (@ like_regex \"\\d\")", "at position 19, syntax error at or near \"\\\" of jsonpath input"},
      {"@", "at position 0, @ is not allowed in root expressions"},
      {"last", "at position 0, LAST is allowed only in array subscripts"},
      {"$ ? (@ == last)", "at position 0, LAST is allowed only in array subscripts"},
      {"(@)", "at position 0, @ is not allowed in root expressions"},
      {"(@ + 1)", "at position 0, @ is not allowed in root expressions"},
      {"(@.a).b", "at position 0, @ is not allowed in root expressions"},
      {"(last - 1)", "at position 0, LAST is allowed only in array subscripts"},
      {"($.a == @).type()", "at position 0, @ is not allowed in root expressions"},
      {"@ + last", "at position 0, @ is not allowed in root expressions"},
      {"exists(@)", "at position 0, @ is not allowed in root expressions"},
      {"$.a\xc3\xa9 x", "at position 6, syntax error at or near \"x\" of jsonpath input"},
      {"$ ? (@ == \xc3\xa9x)", "at position 2, syntax error at or near \"?\" of jsonpath input"},
      {"\xc3\xa9x", "at position 0, syntax error at or near \"\xc3\xa9x\" of jsonpath input"},
      // A parenthesized predicate that covers only the start of a primary's content ends the primary.
      {"((1 <= true) - 1)", "at position 0, syntax error at or near \"(\" of jsonpath input"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(error_of(in), want) << in;
  // The pattern engine's own words are not fixed, only the failure and where.
  auto bad = parse_json_path("$ ? (@ like_regex \"(\")");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().position, 5u);
  for (const char* ok : {"$[@]", "$[last - 1]", "$ ? (@.a[last] == 1)", "$[$.a ? (@ == last)]",
                         "$ ? (@ like_regex \"\\\\d+\")"}) {
    EXPECT_TRUE(parse_json_path(ok)) << ok;
  }
}

TEST(PathParser, LikeRegexTranslationAndFlags) {
  auto compiled = [](const char* text) {
    auto p = parse_json_path(text);
    EXPECT_TRUE(p) << text;
    return p->root.expr->accessor.filter->like;
  };
  auto q = compiled("$ ? (@ like_regex \"a.b\" flag \"q\")");
  EXPECT_EQ(q->flags, "q");
  EXPECT_EQ(q->pattern, "a.b");
  auto b = compiled("$ ? (@ like_regex \"x\\\\by\")");
  EXPECT_EQ(b->pattern, "x\\by");
}

TEST(PathParser, TimeZoneDependence) {
  for (const char* yes : {"$.t.time_tz()", "$ ? (@.time_tz() == $x)", "$[$.i.time_tz()]", "(1 + $.t.time_tz())"}) {
    auto p = parse_json_path(yes);
    ASSERT_TRUE(p) << yes;
    EXPECT_TRUE(p->root.pred ? jsonpath_pred_needs_timezone(*p->root.pred) : jsonpath_expr_needs_timezone(*p->root.expr))
        << yes;
  }
  for (const char* no : {"$.t.timestamp_tz()", "$.t.datetime()", "$.a == 1"}) {
    auto p = parse_json_path(no);
    ASSERT_TRUE(p) << no;
    EXPECT_FALSE(p->root.pred ? jsonpath_pred_needs_timezone(*p->root.pred) : jsonpath_expr_needs_timezone(*p->root.expr))
        << no;
  }
}

TEST(PathParser, NestingIsBoundedAndLinear) {
  const std::string deep(100000, '(');
  EXPECT_EQ(error_of(deep), "at position 256, syntax error at or near \"(\" of jsonpath input");
  const std::string wrapped = std::string(256, '(') + "$" + std::string(256, ')');
  EXPECT_EQ(printed(wrapped), "lax $");
  EXPECT_EQ(error_of(std::string(257, '(') + "$" + std::string(257, ')')),
            "at position 256, syntax error at or near \"(\" of jsonpath input");
  auto calls_for = [](int depth) {
    ParseStats stats;
    const size_t n = static_cast<size_t>(depth);
    EXPECT_TRUE(parse_json_path(std::string(n, '(') + "$ == 1" + std::string(n, ')'), &stats));
    return stats.rule_calls;
  };
  const uint64_t c64 = calls_for(64), c128 = calls_for(128), c250 = calls_for(250);
  EXPECT_LT(c128, c64 * 3);
  EXPECT_LT(c250, c64 * 6);
  // Other nestings that re-read the same text through several alternatives.
  const std::vector<std::function<std::string(int)>> shapes = {
      [](int n) { return repeat("!(", n) + "$ == 1" + repeat(")", n); },
      [](int n) { return repeat("(", n) + "$ == 1" + repeat(") is unknown", n); },
      [](int n) { return repeat("(", n) + "1" + repeat(" + 1)", n); },
      [](int n) {
        std::string p = "@ == 1";
        for (int i = 0; i < n; ++i) p = "exists(@ ? (" + p + "))";
        return "$ ? (" + p + ")";
      },
      [](int n) { return repeat("(", n) + "$" + repeat(").a", n); },
      [](int n) { return repeat("$[", n) + "0" + repeat("]", n); },
  };
  for (size_t i = 0; i < shapes.size(); ++i) {
    ParseStats small, large;
    ASSERT_TRUE(parse_json_path(shapes[i](40), &small)) << i;
    ASSERT_TRUE(parse_json_path(shapes[i](80), &large)) << i;
    EXPECT_LT(large.rule_calls, small.rule_calls * 3) << "shape " << i;
  }
  // Long chains count too: the 257th operator of a chain is refused.
  std::string chain = "$";
  for (int i = 0; i < 300; ++i) chain += " + 1";
  auto r = parse_json_path(chain);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "syntax error at or near \"+\" of jsonpath input");
}

// Random trees printed and parsed again give the same text.
std::string random_expr(std::mt19937& rng, int depth);

std::string random_pred(std::mt19937& rng, int depth) {
  switch (depth <= 0 ? 0 : rng() % 6) {
    case 0: return random_expr(rng, depth - 1) + " <= " + random_expr(rng, depth - 1);
    case 1: return "(" + random_pred(rng, depth - 1) + " || " + random_pred(rng, depth - 1) + ")";
    case 2: return random_pred(rng, depth - 1) + " && " + random_pred(rng, depth - 1);
    case 3: return "!(" + random_pred(rng, depth - 1) + ")";
    case 4: return "(" + random_pred(rng, depth - 1) + ") is unknown";
    default: return random_expr(rng, depth - 1) + " like_regex \"^a+\" flag \"is\"";
  }
}

std::string random_expr(std::mt19937& rng, int depth) {
  static const char* leaves[] = {"$", "1.50", "\"s\"", "$v", "null", "true", "0x10"};
  if (depth <= 0) return leaves[rng() % 7];
  switch (rng() % 8) {
    case 0: return random_expr(rng, depth - 1) + " + " + random_expr(rng, depth - 1);
    case 1: return random_expr(rng, depth - 1) + " - " + random_expr(rng, depth - 1) + " * 2";
    case 2: return "-" + random_expr(rng, depth - 1);
    case 3: return "$.a[" + random_expr(rng, depth - 1) + " to last]";
    case 4: return "$ ? (" + random_pred(rng, depth - 1) + ")";
    case 5: return "$.**{1 to 3}.keyvalue()";
    case 6: return "(" + random_pred(rng, depth - 1) + ").size()";
    default: return "$.\"k\".decimal(5, 2)";
  }
}

TEST(PathParser, PrintedTreesParseBackToTheSameTree) {
  std::mt19937 rng(11);
  for (int i = 0; i < 2000; ++i) {
    const std::string text = (rng() % 2 ? random_expr(rng, 4) : random_pred(rng, 4));
    auto first = parse_json_path(text);
    ASSERT_TRUE(first) << text << ": " << first.error().display();
    const std::string once = to_path_text(*first);
    auto second = parse_json_path(once);
    ASSERT_TRUE(second) << once;
    EXPECT_EQ(to_path_text(*second), once) << text;
  }
}

}  // namespace

namespace {

// Token soup: whatever the text, the parser answers without crashing, every
// refusal points inside the text, and every accepted tree prints to a text
// that parses back to the same printed form.
TEST(PathParser, TokenSoupIsHandled) {
  static const char* tokens[] = {"$", "@", "last", "(", ")", "[", "]", "{", "}", ",", ".", "?", "*", "**", "+", "-",
                                 "/", "%", "==", "!=", "<>", "<", "<=", ">", ">=", "&&", "||", "!", "1", "0x1F",
                                 "1.5e3", "\"s\"", "\"\\q\"", "\"", "$v", "to", "strict", "lax", "exists", "starts",
                                 "with", "like_regex", "flag", "\"i\"", "is", "unknown", "null", "true", ".a", ".size()",
                                 ".decimal(1,2)", ".datetime(\"YYYY\")", ".time(3)", ".**{1 to last}", " ", "\t", "é"};
  std::mt19937 rng(99);
  int accepted = 0;
  for (int i = 0; i < 30000; ++i) {
    std::string text;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) text += tokens[rng() % std::size(tokens)];
    auto p = parse_json_path(text);
    if (!p) {
      EXPECT_LE(p.error().position, text.size()) << text;
      continue;
    }
    ++accepted;
    const std::string once = to_path_text(*p);
    auto again = parse_json_path(once);
    ASSERT_TRUE(again) << text << " printed as " << once << ": " << again.error().display();
    EXPECT_EQ(to_path_text(*again), once) << text;
  }
  EXPECT_GT(accepted, 300);
}

}  // namespace
