#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "sql/types/conversion_hooks.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {
namespace {

TEST(Value, StaysSmallAndSharesLargePayloads) {
  static_assert(sizeof(Value) == 32);
  std::string long_text(100, 'x');
  Value t = Value::text(long_text);
  Value copy = t;
  EXPECT_EQ(copy.as_text().data(), t.as_text().data());  // one buffer, shared
  Value short_text = Value::text("exactly twenty-four byte");
  EXPECT_EQ(short_text.as_text(), "exactly twenty-four byte");
  Value moved = std::move(t);
  EXPECT_TRUE(t.is_null());  // NOLINT: moved-from values read as NULL
  EXPECT_EQ(moved.as_text(), long_text);

  Value arr = Value::array({Value::integer(1), Value::text(long_text), Value::array({Value::null()})});
  Value arr2 = arr;
  ASSERT_EQ(arr2.as_array().size(), 3u);
  EXPECT_EQ(arr2.as_array()[1].as_text(), long_text);
  EXPECT_TRUE(arr2.as_array()[2].as_array()[0].is_null());

  Value vec = shared_f32_from_vec({1.0f, 2.0f, 3.0f});
  EXPECT_EQ(vec.as_vector().size(), 3u);
  EXPECT_EQ(vec.data_type(), DataType::vector(3));
  EXPECT_EQ(Value::blob({}).as_bytes().size(), 0u);
  EXPECT_EQ(Value::jsonb({}).as_bytes().size(), 0u);
}

TEST(DataType, DisplayAndDebug) {
  EXPECT_EQ(DataType(ValueKind::Integer).display(), "INTEGER");
  EXPECT_EQ(DataType(ValueKind::TsVector).display(), "TSVECTOR");
  EXPECT_EQ(DataType::vector(1536).display(), "VECTOR(1536)");
  EXPECT_EQ(DataType(ValueKind::TsQuery).debug(), "TsQuery");
  EXPECT_EQ(DataType::vector(3).debug(), "Vector { dim: 3 }");
  EXPECT_NE(DataType::vector(3), DataType::vector(4));
  EXPECT_EQ(DataType(ValueKind::Null), DataType());
}

std::optional<Value> coerce(Value v, DataType t) { return std::move(v).coerce_to(t); }

TEST(ValueCoerce, NumericAndTemporalTable) {
  using K = ValueKind;
  EXPECT_EQ(coerce(Value::integer(86400000000), K::Time)->as_time(), 86400000000);
  EXPECT_FALSE(coerce(Value::integer(86400000001), K::Time));
  EXPECT_FALSE(coerce(Value::integer(-1), K::Time));
  EXPECT_FALSE(coerce(Value::integer(2147483647), K::Date));
  EXPECT_FALSE(coerce(Value::integer(-2147483648), K::Date));
  EXPECT_EQ(coerce(Value::integer(2147483646), K::Date)->as_date(), 2147483646);
  EXPECT_EQ(coerce(Value::integer(9223372036854), K::Timestamp)->as_timestamp(), 9223372036854000000);
  EXPECT_FALSE(coerce(Value::integer(9223372036855), K::Timestamp));
  EXPECT_EQ(coerce(Value::integer(-7), K::Interval)->as_interval(), (Interval{0, -7, 0}));
  EXPECT_FALSE(coerce(Value::integer(1LL << 40), K::Interval));
  EXPECT_EQ(coerce(Value::integer(3), K::Real)->as_real(), 3.0);
  EXPECT_TRUE(coerce(Value::integer(-3), K::Boolean)->as_bool());
  EXPECT_EQ(coerce(Value::real(NAN), K::Integer)->as_integer(), 0);
  EXPECT_EQ(coerce(Value::real(1e300), K::Integer)->as_integer(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(coerce(Value::real(-1e300), K::Integer)->as_integer(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(coerce(Value::real(-2.9), K::Integer)->as_integer(), -2);
  EXPECT_EQ(coerce(Value::timestamp(-1), K::Date)->as_date(), -1);
  EXPECT_EQ(coerce(Value::timestamp(-1), K::Integer)->as_integer(), 0);
  EXPECT_EQ(coerce(Value::timestamp(std::numeric_limits<int64_t>::max()), K::Date)->as_date(), 2147483647);
  EXPECT_FALSE(coerce(Value::timestamp(std::numeric_limits<int64_t>::min()), K::Integer));
  EXPECT_FALSE(coerce(Value::date(2147483647), K::Integer));
  EXPECT_EQ(coerce(Value::date(-5), K::Integer)->as_integer(), -5);
  EXPECT_EQ(coerce(Value::boolean(true), K::Integer)->as_integer(), 1);
  EXPECT_EQ(coerce(Value::time(5), K::Integer)->as_integer(), 5);
  EXPECT_EQ(coerce(Value::json("[1]"), K::Text)->as_text(), "[1]");
  // Not listed: nothing.
  EXPECT_FALSE(coerce(Value::integer(1), K::Text));
  EXPECT_FALSE(coerce(Value::blob({}), K::Text));
  EXPECT_FALSE(coerce(Value::real(1.5), K::Boolean));
  // Same type: unchanged; NULL either side: NULL.
  EXPECT_EQ(coerce(Value::text("a"), K::Text)->as_text(), "a");
  EXPECT_TRUE(coerce(Value::null(), K::Integer)->is_null());
  EXPECT_TRUE(coerce(Value::integer(1), K::Null)->is_null());
  Value v3 = Value::vector(std::vector<float>{1, 2, 3});
  EXPECT_FALSE(coerce(v3, DataType::vector(4)));
  EXPECT_EQ(coerce(v3, DataType::vector(3))->as_vector().size(), 3u);
}

TEST(ValueCoerce, TextRowsGoThroughInstalledParsers) {
  ValueConversionHooks hooks;
  hooks.parse_date_literal = [](std::string_view s) -> Result<Value, SqlError> {
    if (s == "1970-01-02") return Value::date(1);
    return fail(SqlError::invalid_date_literal(std::string(s)));
  };
  install_value_conversion_hooks(hooks);
  EXPECT_EQ(coerce(Value::text("1970-01-02"), ValueKind::Date)->as_date(), 1);
  EXPECT_FALSE(coerce(Value::text("not a date"), ValueKind::Date));  // refusal, not an error
}

}  // namespace
}  // namespace dz::sql
