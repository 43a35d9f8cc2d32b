// Payload containment as encrypted regions test it in memory, and deep
// equality.
#include <gtest/gtest.h>

#include "json/json_reader.hpp"
#include "mem/sealed/payload_containment.hpp"

namespace dz::mem {
namespace {

json::JsonValue parse(std::string_view text) {
  auto v = json::json_from_str(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::JsonValue();
}

TEST(PayloadContainment, Examples) {
  struct Case {
    const char* container;
    const char* filter;
    bool contains;
  } cases[] = {
      {R"({"a":1,"b":2})", R"({"a":1})", true},
      {R"({"a":1,"b":2})", "{}", true},
      {R"({"a":1,"b":2})", R"({"a":1.0})", false},
      {R"({"a":1,"b":2})", R"({"a":[1]})", false},
      {"[1,2,3]", "[3,1]", true},
      {"[1,2,3]", "[1,1]", true},
      {"[1,2,3]", "2", true},
      {"[1,2,3]", "[[1]]", false},
      {"[1,2,3]", "{}", false},
      {"[[1,2],3]", "[[1]]", true},
      {"[[1,2],3]", "[1]", false},
      {"[]", "[]", true},
      {"[]", "[1]", false},
      {"[]", "1", false},
      {R"({"a":{"b":{"c":1,"d":2}}})", R"({"a":{"b":{"c":1}}})", true},
      {R"("x")", R"("x")", true},
      {R"(["x","y"])", R"("x")", true},
      {R"({"x":1})", R"("x")", false},
      {"null", "null", true},
      {"null", "[]", false},
      {"null", "{}", false},
      {R"({"a":[1,2]})", R"({"a":[2]})", true},
      {R"({"a":true})", R"({"a":false})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_contains(parse(c.container), parse(c.filter)), c.contains) << c.container << " @> " << c.filter;
  }
}

TEST(PayloadContainment, EqualityKeepsArrayOrderAndIgnoresKeyOrder) {
  EXPECT_FALSE(json_contains_value(parse(R"({"a":[1,2]})"), parse(R"({"a":[2,1]})")));
  EXPECT_TRUE(json_contains_value(parse(R"({"b":1,"a":2})"), parse(R"({"a":2,"b":1})")));
  EXPECT_FALSE(json_contains_value(parse("1"), parse("1.0")));
}

}  // namespace
}  // namespace dz::mem
