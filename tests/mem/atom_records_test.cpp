// Decoding stored atom rows: each decoder's accepted values and messages, the
// order of the plaintext row decoder, key bindings and the id-list helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "mem/atoms/atom_records.hpp"
#include "mem/atoms/id_lists.hpp"
#include "mem/limits/read_limits.hpp"

namespace dz::mem {
namespace {

using sql::Value;

template <class T>
std::string outcome(const Result<T, MemoryError>& r) {
  return r ? "ok" : r.error().display();
}

TEST(StoredValueDecoders, Messages) {
  struct Case {
    const char* name;
    std::function<std::string()> run;
    const char* expected;
  } cases[] = {
      {"i64 of text", [] { return outcome(value_as_i64(Value::text("7"))); }, "expected integer, got Text(\"7\")"},
      {"text of integer", [] { return outcome(value_as_text(Value::integer(1))); }, "expected text, got Integer(1)"},
      {"blob of null", [] { return outcome(value_as_blob(Value::null())); }, "expected blob, got Null"},
      {"payload of blob", [] { return outcome(stored_payload_from_value(Value::blob(std::vector<uint8_t>{1, 2, 255}))); },
       "stored payload has unexpected type: Blob([1, 2, 255])"},
      {"text of real", [] { return outcome(stored_text_from_value(Value::real(0.5))); },
       "stored text has unexpected type: Real(0.5)"},
      {"f32 of 1e39", [] { return outcome(stored_f32_from_value(Value::real(1e39))); },
       "stored number is outside the finite f32 range: 1000000000000000000000000000000000000000"},
      {"f32 of -3.5e38", [] { return outcome(stored_f32_from_value(Value::real(-3.5e38))); },
       "stored number is outside the finite f32 range: -350000000000000000000000000000000000000"},
      {"f32 of NaN", [] { return outcome(stored_f32_from_value(Value::real(std::nan("")))); },
       "stored number is outside the finite f32 range: NaN"},
      {"f32 of -inf", [] { return outcome(stored_f32_from_value(Value::real(-INFINITY))); },
       "stored number is outside the finite f32 range: -inf"},
      {"f32 of text", [] { return outcome(stored_f32_from_value(Value::text("1"))); },
       "stored number has unexpected type: Text(\"1\")"},
      {"timestamp of real", [] { return outcome(stored_timestamp_from_value(Value::real(1.0))); },
       "stored timestamp has unexpected type: Real(1.0)"},
      {"expiry of boolean", [] { return outcome(stored_opt_timestamp_from_value(Value::boolean(true))); },
       "expected nullable stored timestamp, got Boolean(true)"},
      {"bool 2", [] { return outcome(stored_bool_from_value(Value::integer(2))); },
       "stored boolean must be INTEGER 0 or 1, got Integer(2)"},
      {"bool null", [] { return outcome(stored_bool_from_value(Value::null())); },
       "stored boolean must be INTEGER 0 or 1, got Null"},
      {"bool boolean", [] { return outcome(stored_bool_from_value(Value::boolean(false))); },
       "stored boolean must be INTEGER 0 or 1, got Boolean(false)"},
      {"payload with a second token", [] { return outcome(stored_payload_from_value(Value::text("{} 1"))); },
       "stored payload is invalid JSON: "},
  };
  for (const auto& c : cases) {
    std::string got = c.run();
    if (std::string_view(c.expected).ends_with(": ") && std::string_view(c.expected).starts_with("stored payload is")) {
      EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
}

TEST(StoredValueDecoders, AcceptedValues) {
  EXPECT_EQ(*stored_f32_from_value(Value::integer(3)), 3.0f);
  EXPECT_EQ(*stored_f32_from_value(Value::null()), 0.0f);
  EXPECT_EQ(*stored_f32_from_value(Value::real(0.1)), 0.1f);
  EXPECT_EQ(*stored_timestamp_from_value(Value::null()), 0);
  EXPECT_EQ(*stored_timestamp_from_value(Value::timestamp(55)), 55);
  EXPECT_EQ(*stored_opt_timestamp_from_value(Value::timestamp(9)), std::optional<int64_t>(9));
  EXPECT_EQ(*stored_opt_timestamp_from_value(Value::integer(9)), std::optional<int64_t>(9));
  EXPECT_EQ(*stored_opt_timestamp_from_value(Value::null()), std::nullopt);
  EXPECT_EQ(*stored_text_from_value(Value::null()), "");
  EXPECT_TRUE(stored_payload_from_value(Value::null())->is_null());
  EXPECT_TRUE(stored_payload_from_value(Value::text(" \n{\"a\":[1]}\n "))->is_object());
  EXPECT_TRUE(*stored_bool_from_value(Value::integer(1)));
}

std::vector<Value> plain_row() {
  return {Value::integer(7),   Value::text("fact"), Value::text("{\"a\":1}"), Value::text("hello"),
          Value::real(0.5),    Value::integer(1),   Value::integer(0),         Value::timestamp(100),
          Value::null()};
}

TEST(PlainRowDecoder, DecodesAHit) {
  auto hit = AtomHit::from_plain_row(plain_row());
  ASSERT_TRUE(hit) << hit.error().display();
  EXPECT_EQ(hit->id, 7);
  EXPECT_EQ(hit->kind, "fact");
  EXPECT_EQ(hit->text, "hello");
  EXPECT_EQ(hit->importance, 0.5f);
  EXPECT_EQ(hit->confidence, 1.0f);
  EXPECT_EQ(hit->created_at, 100);
  EXPECT_FALSE(hit->expires_at);
  EXPECT_FALSE(hit->immutable);
  EXPECT_FALSE(hit->relevance || hit->distance || hit->graph_depth);

  auto nulls = plain_row();
  nulls[2] = Value::null();
  nulls[3] = Value::null();
  nulls[7] = Value::null();
  auto n = AtomHit::from_plain_row(nulls);
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->payload.is_null());
  EXPECT_EQ(n->text, "");
  EXPECT_EQ(n->created_at, 0);
}

TEST(PlainRowDecoder, TheFirstBadCellInDecodingOrderWins) {
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, Value>> bad;
    const char* expected;
  } cases[] = {
      {"short row", {}, "unexpected fetch row shape"},
      {"kind before id", {{0, Value::text("x")}, {1, Value::integer(1)}}, "expected text, got Integer(1)"},
      {"payload before text", {{2, Value::integer(1)}, {3, Value::integer(2)}},
       "stored payload has unexpected type: Integer(1)"},
      {"id after text", {{0, Value::null()}, {4, Value::text("s")}}, "expected integer, got Null"},
      {"score before confidence", {{4, Value::text("s")}, {5, Value::text("c")}},
       "stored number has unexpected type: Text(\"s\")"},
      {"created before expiry and immutable", {{6, Value::integer(5)}, {7, Value::real(1.0)}, {8, Value::real(2.0)}},
       "stored timestamp has unexpected type: Real(1.0)"},
      {"expiry before immutable", {{6, Value::integer(5)}, {8, Value::real(2.0)}},
       "expected nullable stored timestamp, got Real(2.0)"},
      {"immutable last", {{6, Value::integer(5)}}, "stored boolean must be INTEGER 0 or 1, got Integer(5)"},
  };
  for (const auto& c : cases) {
    auto row = plain_row();
    if (std::string_view(c.name) == "short row") row.pop_back();
    for (const auto& [i, v] : c.bad) row[i] = v;
    auto hit = AtomHit::from_plain_row(row);
    ASSERT_FALSE(hit) << c.name;
    EXPECT_EQ(hit.error().display(), c.expected) << c.name;
  }
}

TEST(PlainRowDecoder, ARefusedChargeGivesNoHit) {
  auto b = std::make_shared<ReadLimitBudget>();
  b->remaining = 1000;
  b->per_value_limit = 20;
  ReadLimitScope scope(ReadLimitKind::RowsRead, b);
  auto hit = AtomHit::from_plain_row(plain_row());
  ASSERT_FALSE(hit);
  // kind 4 + text 5 + {"a":1} 35.
  EXPECT_EQ(hit.error().display(),
            "memory read limit exceeded: item is 44 bytes, per-item limit is 20 bytes, 1000 bytes remain");
}

TEST(KeyBindingFromValues, ChecksInOrder) {
  struct Case {
    int64_t id;
    Value slot, gen;
    const char* expected;
  } cases[] = {
      {7, Value::integer(4294967296), Value::integer(1), "atom 7 key_slot is out of range"},
      {7, Value::integer(-1), Value::integer(1), "atom 7 key_slot is out of range"},
      {7, Value::integer(3), Value::integer(-1), "atom 7 key generation is out of range"},
      {-5, Value::integer(3), Value::integer(-1), "atom id -5 is out of range"},
      {7, Value::text("3"), Value::integer(1), "expected integer, got Text(\"3\")"},
      {7, Value::integer(3), Value::null(), "expected integer, got Null"},
      {7, Value::integer(4294967295), Value::integer(std::numeric_limits<int64_t>::max()), "ok"},
  };
  for (const auto& c : cases) {
    auto b = KeyBinding::from_values(c.id, c.slot, c.gen);
    EXPECT_EQ(outcome(b), c.expected);
  }
  auto b = KeyBinding::from_values(9, Value::integer(12), Value::integer(3));
  EXPECT_EQ(*b, (KeyBinding{9, 12, 3}));
}

TEST(IdLists, JoinSortAndUniqueness) {
  const int64_t ids[] = {3, -1, 3, 2};
  EXPECT_EQ(join_ids(ids), "3,-1,3,2");
  EXPECT_EQ(join_ids_spaced(ids), "3, -1, 3, 2");
  EXPECT_EQ(join_ids({}), "");
  EXPECT_EQ(sorted_ids(ids), (std::vector<int64_t>{-1, 2, 3}));
  const int64_t dup[] = {5, 7, 5};
  EXPECT_EQ(outcome(check_unique_ids(dup)), "atom ids must be unique; duplicate id 5");
  EXPECT_EQ(outcome(check_unique_ids({})), "ok");
}

}  // namespace
}  // namespace dz::mem
