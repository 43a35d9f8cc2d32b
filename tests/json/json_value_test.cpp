// Value semantics of JsonValue: copies, moves and assignments between every
// pair of kinds, from a value into itself and from a value into the value
// that holds it.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "json/json_reader.hpp"
#include "json/json_writer.hpp"

namespace dz::json {
namespace {

std::vector<JsonValue> samples() {
  std::vector<JsonValue> out = {
      JsonValue(),
      JsonValue::boolean(true),
      JsonValue::boolean(false),
      JsonValue::number_from_valid_text("1.50"),
      JsonValue::number_from_valid_text("123456789012345678901234567890"),
      JsonValue::string(""),
      JsonValue::string("short"),
      JsonValue::string(std::string(100, 'x')),
      JsonValue::array(),
      JsonValue::object(),
  };
  for (const char* text : {"[1,\"two\",[3,{\"four\":4}],null]", "{\"a\":[true,{\"b\":\"long enough to live on the heap\"}]}"}) {
    out.push_back(json_from_str(text).value());
  }
  return out;
}

TEST(JsonValueModel, CopiesMovesAndAssignmentsBetweenEveryKind) {
  const std::vector<JsonValue> values = samples();
  for (const JsonValue& a : values) {
    JsonValue copy(a);
    EXPECT_EQ(copy, a);
    JsonValue moved(std::move(copy));
    EXPECT_EQ(moved, a);
    for (const JsonValue& b : values) {
      JsonValue target = a;
      target = b;
      EXPECT_EQ(target, b);
      JsonValue source = b;
      JsonValue moved_into = a;
      moved_into = std::move(source);
      EXPECT_EQ(moved_into, b);
      EXPECT_EQ(a == b, render_json(a).value() == render_json(b).value());
    }
  }
}

TEST(JsonValueModel, AssignmentFromItselfOrFromWithinItself) {
  for (const JsonValue& sample : samples()) {
    JsonValue v = sample;
    const JsonValue& same = v;
    v = same;
    EXPECT_EQ(v, sample);
    JsonValue& alias = v;
    v = std::move(alias);
    EXPECT_EQ(v, sample);
  }
  const JsonValue doc = json_from_str("[0,{\"k\":[\"heap heap heap heap heap\",{\"x\":1}]},\"s\"]").value();
  const JsonValue inner = doc.as_array()[1];
  const JsonValue innermost = inner.as_object().find("k")->as_array()[1];

  JsonValue copied = doc;
  copied = copied.as_array()[1];
  EXPECT_EQ(copied, inner);
  JsonValue moved = doc;
  moved = std::move(moved.as_array()[1]);
  EXPECT_EQ(moved, inner);
  moved = std::move(moved.as_object().find("k")->as_array()[1]);
  EXPECT_EQ(moved, innermost);
  JsonValue same_kind = doc;
  same_kind = std::move(same_kind.as_array()[1].as_object().value_at(0));
  EXPECT_EQ(same_kind, *inner.as_object().find("k"));
}

TEST(JsonValueModel, InPlaceTextsReplaceWhatWasThere) {
  JsonValue v = json_from_str("[1,[2]]").value();
  v.emplace_string() = "now a string";
  EXPECT_EQ(render_json(v).value(), "\"now a string\"");
  v.emplace_number_text() = "-0.5e+3";
  ASSERT_TRUE(v.is_number());
  EXPECT_EQ(v.number_text(), "-0.5e+3");
  EXPECT_EQ(v, JsonValue::number_from_valid_text("-0.5e+3"));
  EXPECT_NE(v, JsonValue::string("-0.5e+3"));
}

TEST(JsonValueModel, AccessorsOfAnotherKindThrow) {
  JsonValue n = JsonValue::number_from_valid_text("1");
  EXPECT_THROW((void)n.as_string(), std::bad_variant_access);
  EXPECT_THROW((void)n.as_array(), std::bad_variant_access);
  EXPECT_THROW((void)JsonValue().as_bool(), std::bad_variant_access);
  EXPECT_THROW((void)JsonValue::string("1").number_text(), std::bad_variant_access);
  EXPECT_THROW((void)JsonValue::array().as_object(), std::bad_variant_access);
}

}  // namespace
}  // namespace dz::json
