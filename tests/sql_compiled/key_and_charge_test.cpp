// Measuring one encoded key value without decoding it, the compiled key of
// a run, and the heap charge the result cache sizes results with.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "sql/access/key_values.hpp"
#include "sql/compiled/compiled_key.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/eval/session.hpp"

namespace dz::sql {
namespace {

TEST(SkipKeyValue, MeasuresOrFailsLikeTheDecoder) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::variant<size_t, std::string> expected;
  };
  const std::vector<Case> cases = {
      {{}, std::string("invalid value: empty key data")},
      {{16}, std::string("invalid value: unknown key tag: 16")},
      {{0xFF, 1}, std::string("invalid value: unknown key tag: 255")},
      {{3}, std::string("invalid value: truncated boolean")},
      {{2, 0x61, 0x00, 0xFF, 0x62, 0x00}, size_t{6}},
      {{2, 0x61}, std::string("invalid value: unterminated null-escaped string")},
      {{2, 0x61, 0x00, 0xFF}, std::string("invalid value: unterminated null-escaped string")},
      {{1, 0x00, 0x01, 0x02}, size_t{2}},
      {{0, 9, 9}, size_t{1}},
      {{5, 1, 2, 3}, std::string("invalid value: truncated real")},
      {{9, 0, 0}, std::string("invalid value: truncated interval")},
      {{4}, std::string("invalid value: truncated integer")},
  };
  for (const Case& c : cases) {
    auto r = skip_key_value(c.bytes);
    if (const auto* n = std::get_if<size_t>(&c.expected)) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, *n);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), std::get<std::string>(c.expected));
    }
  }
}

// Every encoded value, followed by more bytes, measures exactly as long as
// the decoder consumes.
TEST(SkipKeyValue, AgreesWithDecoderOnEncodedValues) {
  const float floats[] = {1.0f, 0.0f, -2.5f};
  const uint8_t blob[] = {0, 0xFF, 0, 1};
  const std::vector<Value> values = {
      Value::null(), Value::integer(0), Value::integer(-1), Value::integer(INT64_MIN), Value::integer(INT64_MAX),
      Value::real(-0.0), Value::real(NAN), Value::boolean(true), Value::text(std::string("a\0b", 3)),
      Value::blob(blob), Value::date(-3), Value::timestamp(123456789), Value::interval(1, 2, 3),
      Value::array({Value::integer(1), Value::text("x")}), Value::vector(floats), Value::json("{\"a\":0}")};
  for (const Value& v : values) {
    std::vector<uint8_t> bytes;
    encode_key_value(bytes, v);
    const size_t own = bytes.size();
    encode_key_value(bytes, Value::integer(7));
    auto skipped = skip_key_value(bytes);
    ASSERT_TRUE(skipped) << skipped.error().display();
    EXPECT_EQ(*skipped, own);
    auto decoded = decode_key_value(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->used, own);
  }
}

TEST(ChargeValueHeapBytes, ChargesByKind) {
  const std::vector<uint8_t> hundred(100, 7);
  const float three[] = {1, 2, 3};
  struct Case {
    Value value;
    uint64_t charge;
  };
  const std::vector<Case> cases = {
      {Value::text(std::string(24, 'x')), 0},
      {Value::text(std::string(25, 'x')), 25},
      {Value::json(std::string(30, ' ')), 30},
      {Value::blob(std::span<const uint8_t>(hundred.data(), 3)), 3},
      {Value::array({Value::blob(hundred), Value::blob(hundred)}), 264},
      {Value::array({Value::array({Value::text(std::string(40, 'y'))}), Value::integer(1)}), 64 + 32 + 40},
      {Value::vector(three), 12},
      {Value::integer(5), 0},
      {Value::interval(1, 1, 1), 0},
      {Value::null(), 0},
  };
  for (const Case& c : cases) {
    uint64_t left = 1000;
    EXPECT_TRUE(charge_value_heap_bytes(c.value, left));
    EXPECT_EQ(1000 - left, c.charge);
    // Exactly enough still fits; one byte less does not.
    left = c.charge;
    EXPECT_TRUE(charge_value_heap_bytes(c.value, left));
    EXPECT_EQ(left, 0u);
    if (c.charge > 0) {
      left = c.charge - 1;
      EXPECT_FALSE(charge_value_heap_bytes(c.value, left));
    }
  }
}

TEST(EncodeCompiledKey, ParametersConversionAndCount) {
  TableSchema table;
  ColumnDef id;
  id.name = "id";
  id.data_type = DataType(ValueKind::Integer);
  table.columns.push_back(id);
  table.primary_key = {0};
  const std::vector<KeyOperand> by_param = {KeyOperand{uint64_t{1}}};
  struct Case {
    std::vector<Value> params;
    std::variant<std::monostate, int64_t, std::string> expected;  // no key, key of, error
  };
  const std::vector<Case> cases = {
      {{Value::integer(1)}, int64_t{1}},
      {{Value::real(1.0)}, int64_t{1}},
      {{Value::real(1.5)}, std::monostate{}},
      {{Value::text("abc")}, std::monostate{}},
      {{Value::null()}, std::monostate{}},
      {{}, std::string("parameter count mismatch: expected 1, got 0")},
  };
  for (const Case& c : cases) {
    set_thread_parameters(c.params);
    auto key = encode_compiled_key(by_param, table);
    if (const auto* text = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().display(), *text);
    } else if (const auto* n = std::get_if<int64_t>(&c.expected)) {
      ASSERT_TRUE(key && *key);
      EXPECT_EQ(**key, encode_key(std::vector<Value>{Value::integer(*n)}));
    } else {
      ASSERT_TRUE(key);
      EXPECT_FALSE(*key);
    }
  }
  set_thread_parameters({Value::integer(1), Value::integer(2)});
  auto third = encode_compiled_key(std::vector<KeyOperand>{KeyOperand{uint64_t{3}}}, table);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().display(), "parameter count mismatch: expected 3, got 2");
  auto none = encode_compiled_key({}, table);
  ASSERT_TRUE(none && *none);
  EXPECT_TRUE((*none)->empty());
  set_thread_parameters({});
}

// The key as each value was once copied out and converted before encoding:
// the road encode_compiled_key must agree with on every key, no-key answer
// and error.
Result<std::optional<std::vector<uint8_t>>, SqlError> key_by_copies(std::span<const KeyOperand> operands,
                                                                   const TableSchema& table) {
  std::vector<Value> values;
  for (const KeyOperand& o : operands) {
    std::optional<Value> computed;
    const Value* v = DZ_TRY(key_operand_value(o, thread_parameters(), computed));
    if (v == nullptr) return std::optional<std::vector<uint8_t>>();
    values.push_back(*v);
  }
  for (size_t i = 0; i < std::min(values.size(), table.primary_key.size()); ++i) {
    auto converted = coerce_key_value(table.columns[table.primary_key[i]].data_type, BinaryOperator::Eq, values[i]);
    if (!converted || converted->op != BinaryOperator::Eq) return std::optional<std::vector<uint8_t>>();
    values[i] = std::move(converted->value);
  }
  return std::optional<std::vector<uint8_t>>(encode_key(values));
}

// Seeded keys of one to four columns of mixed types, bound to literals and
// parameters of every kind (some past the list), against the copying road.
TEST(EncodeCompiledKey, MatchesConvertingCopiesOnSeededKeys) {
  std::mt19937_64 rng(2417);
  const ValueKind column_kinds[] = {ValueKind::Integer, ValueKind::Text, ValueKind::Real, ValueKind::Blob,
                                    ValueKind::Timestamp};
  const uint8_t bytes[] = {0, 0xFF, 0x61};
  auto random_value = [&]() -> Value {
    switch (rng() % 11) {
      case 0: return Value::null();
      case 1: return Value::integer(static_cast<int64_t>(rng()));
      case 2: return Value::integer(static_cast<int64_t>(rng() % 5) - 2);
      case 3: return Value::real(static_cast<double>(rng() % 7) / 2.0);
      case 4: return Value::real((rng() % 2) ? -0.0 : std::nan(""));
      case 5: return Value::text(std::string("a\0b", 3));
      case 6: return Value::text(std::string(rng() % 40, 'x') + "\xc3\xa9");
      case 7: return Value::blob(bytes);
      case 8: return Value::timestamp(static_cast<int64_t>(rng() % 1000));
      case 9: return Value::interval(0, 1, 0);
      default: return Value::array({Value::integer(1), Value::interval(1, 0, 0)});
    }
  };
  for (int round = 0; round < 3000; ++round) {
    TableSchema table;
    const size_t width = 1 + rng() % 4;
    for (size_t c = 0; c < width; ++c) {
      ColumnDef column;
      column.name = "c" + std::to_string(c);
      column.data_type = DataType(column_kinds[rng() % std::size(column_kinds)]);
      table.columns.push_back(column);
      table.primary_key.push_back(c);
    }
    std::vector<Value> params;
    for (size_t i = 0, n = rng() % 5; i < n; ++i) params.push_back(random_value());
    std::vector<KeyOperand> operands;
    // Mostly one operand per key column; now and then one more or fewer.
    const size_t count = rng() % 8 == 0 ? width + 1 - rng() % 3 : width;
    for (size_t i = 0; i < count; ++i) {
      if (rng() % 3 == 0) {
        operands.push_back(KeyOperand{random_value()});
      } else {
        operands.push_back(KeyOperand{uint64_t{rng() % 6}});
      }
    }
    set_thread_parameters(params);
    auto got = encode_compiled_key(operands, table);
    auto want = key_by_copies(operands, table);
    ASSERT_EQ(got.has_value(), want.has_value()) << round;
    if (!got) {
      EXPECT_EQ(got.error().display(), want.error().display()) << round;
    } else {
      EXPECT_EQ(*got, *want) << round;
    }
  }
  set_thread_parameters({});
}

}  // namespace
}  // namespace dz::sql
