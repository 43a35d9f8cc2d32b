#include <gtest/gtest.h>

#include "sql/schema/column_values.hpp"

namespace dz::sql {
namespace {

struct Case {
  const char* what;
  Value in;
  DataType type;
  bool strict;
  std::optional<Value> out;  // nothing: TypeMismatch expected
};

std::string show(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return "NULL";
    case ValueKind::Integer: return "INTEGER " + std::to_string(v.as_integer());
    case ValueKind::Real: return "REAL " + std::to_string(v.as_real());
    case ValueKind::Boolean: return v.as_bool() ? "true" : "false";
    case ValueKind::Date: return "DATE " + std::to_string(v.as_date());
    case ValueKind::Text: return "TEXT " + std::string(v.as_text());
    default: return v.data_type().display();
  }
}

TEST(ColumnCoercion, StrictAndLenientTables) {
  const int64_t day = 86'400'000'000;
  const std::vector<Case> cases = {
      {"lenient real truncates", Value::real(2.9), ValueKind::Integer, false, Value::integer(2)},
      {"lenient text is not a number", Value::text("5"), ValueKind::Integer, false, std::nullopt},
      {"lenient 1 is true", Value::integer(1), ValueKind::Boolean, false, Value::boolean(true)},
      {"lenient 7 is true", Value::integer(7), ValueKind::Boolean, false, Value::boolean(true)},
      {"strict canonical text", Value::text("5"), ValueKind::Integer, true, Value::integer(5)},
      {"strict negative text", Value::text("-9223372036854775808"), ValueKind::Integer, true,
       Value::integer(INT64_MIN)},
      {"strict leading zero", Value::text("05"), ValueKind::Integer, true, std::nullopt},
      {"strict plus sign", Value::text("+5"), ValueKind::Integer, true, std::nullopt},
      {"strict leading space", Value::text(" 5"), ValueKind::Integer, true, std::nullopt},
      {"strict minus zero", Value::text("-0"), ValueKind::Integer, true, std::nullopt},
      {"strict overflow text", Value::text("9223372036854775808"), ValueKind::Integer, true, std::nullopt},
      {"strict whole real", Value::real(2.0), ValueKind::Integer, true, Value::integer(2)},
      {"strict fractional real", Value::real(2.5), ValueKind::Integer, true, std::nullopt},
      {"strict real at 2^63", Value::real(9223372036854775808.0), ValueKind::Integer, true, std::nullopt},
      {"strict 2^53+1 to real", Value::integer(9007199254740993), ValueKind::Real, true, std::nullopt},
      {"strict 2^53 to real", Value::integer(9007199254740992), ValueKind::Real, true,
       Value::real(9007199254740992.0)},
      {"strict INT64_MIN to real", Value::integer(INT64_MIN), ValueKind::Real, true, Value::real(-9223372036854775808.0)},
      {"strict 7 to boolean", Value::integer(7), ValueKind::Boolean, true, std::nullopt},
      {"strict 0 to boolean", Value::integer(0), ValueKind::Boolean, true, Value::boolean(false)},
      {"strict boolean to integer", Value::boolean(true), ValueKind::Integer, true, Value::integer(1)},
      {"strict text real", Value::text("-1.5e3"), ValueKind::Real, true, Value::real(-1500.0)},
      {"strict text real no digits", Value::text("."), ValueKind::Real, true, std::nullopt},
      {"strict text infinity", Value::text("inf"), ValueKind::Real, true, std::nullopt},
      {"strict text overflow", Value::text("1e400"), ValueKind::Real, true, std::nullopt},
      {"strict noon to date", Value::timestamp(day + day / 2), ValueKind::Date, true, std::nullopt},
      {"strict midnight to date", Value::timestamp(3 * day), ValueKind::Date, true, Value::date(3)},
      {"strict before epoch", Value::timestamp(-2 * day), ValueKind::Date, true, Value::date(-2)},
      {"strict infinity to date", Value::timestamp(INT64_MAX), ValueKind::Date, true, Value::date(INT32_MAX)},
      {"strict time to integer", Value::time(5), ValueKind::Integer, true, std::nullopt},
      {"strict integer to text", Value::integer(5), ValueKind::Text, true, std::nullopt},
      {"null strict", Value(), ValueKind::Integer, true, Value()},
      {"null lenient", Value(), DataType::vector(4), false, Value()},
  };
  for (const Case& c : cases) {
    auto r = coerce_to_column_type(c.in, c.type, c.strict);
    if (!c.out) {
      ASSERT_FALSE(r) << c.what << ": " << show(*r);
      EXPECT_EQ(r.error().kind(), SqlError::Kind::TypeMismatch) << c.what;
      continue;
    }
    ASSERT_TRUE(r) << c.what << ": " << r.error().display();
    EXPECT_EQ(show(*r), show(*c.out)) << c.what;
  }
  EXPECT_EQ(coerce_to_column_type(Value::text(" 5"), ValueKind::Integer, true).error().display(),
            "type mismatch: expected INTEGER, got TEXT");
}

// A JSONB column reads JSON text as its literal does: text that is not JSON
// is the wrong type, but a document holding U+0000 is JSON that JSONB cannot
// hold, and is refused for that reason.
TEST(ColumnCoercion, JsonbColumnsGiveTheNulItsOwnReason) {
  const std::string nul_doc = "{\"a\":\"x\\u0000\"}";
  for (bool strict : {false, true}) {
    for (const Value& v : {Value::text(nul_doc), Value::json(nul_doc)}) {
      auto r = coerce_to_column_type(v, ValueKind::Jsonb, strict);
      ASSERT_FALSE(r) << show(v);
      EXPECT_EQ(r.error().display(), "invalid value: unsupported Unicode escape sequence \\u0000") << show(v);
    }
    EXPECT_EQ(coerce_to_column_type(Value::text("{"), ValueKind::Jsonb, strict).error().display(),
              "type mismatch: expected JSONB, got TEXT");
    for (const Value& v : {Value::text("{\"b\":1,\"a\":[2]}"), Value::json("{\"b\":1,\"a\":[2]}")}) {
      auto r = coerce_to_column_type(v, ValueKind::Jsonb, strict);
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_TRUE(r->is(ValueKind::Jsonb));
    }
  }
}

TEST(ColumnCoercion, VectorDimensionMustMatch) {
  const float three[] = {1, 2, 3};
  for (bool strict : {false, true}) {
    auto r = coerce_to_column_type(Value::vector(three), DataType::vector(4), strict);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "type mismatch: expected VECTOR(4), got VECTOR(3)");
    EXPECT_TRUE(coerce_to_column_type(Value::vector(three), DataType::vector(3), strict));
  }
}

}  // namespace
}  // namespace dz::sql
