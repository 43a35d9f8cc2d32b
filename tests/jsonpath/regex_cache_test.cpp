// like_regex patterns are compiled once per thread for a given pattern and
// flags: parsing the same text again reuses the compiled pattern, other flags
// get their own, and broken patterns fail the same way every time.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "json/json_reader.hpp"
#include "jsonpath/eval.hpp"
#include "jsonpath/parser.hpp"

using namespace dz::jsonpath;

namespace {

const re2::RE2* regex_of(const std::string& text) {
  auto p = parse_json_path(text);
  EXPECT_TRUE(p) << text;
  if (!p || !p->root.pred) return nullptr;
  return p->root.pred->like->regex.get();
}

std::string matches(const std::string& path, const char* doc) {
  auto p = parse_json_path(path);
  if (!p) return "PARSE " + p.error().display();
  auto d = dz::json::json_from_str(doc);
  auto r = eval_json_path(*p, *d, dz::json::JsonValue());
  if (!r) return r.error().error.display();
  return r->size() == 1 && r->front().value().is_bool() ? (r->front().value().as_bool() ? "true" : "false") : "?";
}

TEST(LikeRegexCache, SameTextSharesThePatternAndFlagsAreKeptApart) {
  const std::string plain = "$.s like_regex \"^ab+c$\"";
  const re2::RE2* first = regex_of(plain);
  EXPECT_EQ(regex_of(plain), first);
  EXPECT_EQ(regex_of("$.t like_regex \"^ab+c$\""), first);  // same pattern elsewhere
  EXPECT_NE(regex_of(plain + " flag \"i\""), first);
  EXPECT_NE(regex_of(plain + " flag \"s\""), first);
  EXPECT_NE(regex_of(plain + " flag \"q\""), first);
  EXPECT_NE(regex_of(plain + " flag \"m\""), first);

  // Each flag still means what it says when the unflagged pattern was compiled first.
  const char* doc = R"({"s":"ABBC","n":"a\nb","q":"a.b","m":"x\nab\ny"})";
  EXPECT_EQ(matches("$.s like_regex \"^ab+c$\"", doc), "false");
  EXPECT_EQ(matches("$.s like_regex \"^ab+c$\" flag \"i\"", doc), "true");
  EXPECT_EQ(matches("$.n like_regex \"a.b\"", doc), "false");
  EXPECT_EQ(matches("$.n like_regex \"a.b\" flag \"s\"", doc), "true");
  EXPECT_EQ(matches("$.q like_regex \"a.b\" flag \"q\"", doc), "true");
  EXPECT_EQ(matches("$.n like_regex \"a.b\" flag \"q\"", doc), "false");
  EXPECT_EQ(matches("$.m like_regex \"^ab$\"", doc), "false");
  EXPECT_EQ(matches("$.m like_regex \"^ab$\" flag \"m\"", doc), "true");

  // Another thread compiles its own.
  const re2::RE2* other = nullptr;
  std::thread([&] { other = regex_of(plain); }).join();
  EXPECT_NE(other, first);
}

TEST(LikeRegexCache, BrokenPatternsFailEveryTime) {
  for (int i = 0; i < 3; ++i) {
    auto bad = parse_json_path("$ ? (@ like_regex \"(\")");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().position, 5u);
  }
  // Many distinct patterns: the cache stays bounded and keeps answering.
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(matches("$.s like_regex \"^x" + std::to_string(i) + "$\"", R"({"s":"x7"})"), i == 7 ? "true" : "false");
  }
}

}  // namespace
