#include <gtest/gtest.h>

#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/row_codec.hpp"
#include "sql/schema/column_refs.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/prepared_index.hpp"
#include "sql/schema/stored_eval.hpp"
#include "test_support.hpp"

namespace dz::sql {
namespace {

using testing::column;
using testing::parse_test_expr;

TableSchema shape_table() {
  return testing::make_table("t", {column("a", ValueKind::Integer), column("b", ValueKind::Integer)}, {});
}

TEST(ColumnShapes, RecognisedForms) {
  const TableSchema t = shape_table();
  using K = ColumnExprShape::Kind;
  struct Case {
    const char* sql;
    ColumnExprShape shape;
  };
  const Case cases[] = {
      {"a * 2", {K::Linear, 0, 0, 2, 0}},
      {"3 * B", {K::Linear, 1, 0, 3, 0}},
      {"a + b", {K::ColumnSum, 0, 1, 0, 0}},
      {"a * 1 + 1", {K::Linear, 0, 0, 1, 1}},
      {"(2 * b) + 5", {K::Linear, 1, 0, 2, 5}},
      {"a + 1", {}},
      {"1 + a", {}},
      {"5 + (a * 2)", {}},
      {"a * 2.5", {}},
      {"a * 'x'", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(match_column_expr_pattern(parse_test_expr(c.sql), t), c.shape) << c.sql;
}

TEST(ColumnShapes, ComputedWithOverflowCheck) {
  const ColumnExprShape lin{ColumnExprShape::Kind::Linear, 0, 0, 2, 0};
  std::vector<Value> row = {Value::integer(4611686018427387904), Value()};
  auto over = compute_column_shape(lin, row);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->error().display(), "integer overflow");
  row[0] = Value::real(1.5);
  EXPECT_FALSE(compute_column_shape(lin, row));  // left to the evaluator
  const ColumnExprShape sum{ColumnExprShape::Kind::ColumnSum, 0, 1, 0, 0};
  row = {Value::integer(INT64_MAX), Value::integer(1)};
  EXPECT_EQ(compute_column_shape(sum, row)->error().display(), "integer overflow");
}

TEST(ColumnRefs, QualifiedAndSuffixedNames) {
  const TableSchema derived = testing::make_table(
      "d", {column("t.a", ValueKind::Integer), column("a", ValueKind::Integer), column("x.b", ValueKind::Integer)}, {});
  EXPECT_EQ(collect_column_refs_sorted(parse_test_expr("t.a"), derived.columns), std::vector<size_t>{0});
  EXPECT_EQ(collect_column_refs_sorted(parse_test_expr("u.a"), derived.columns), std::vector<size_t>{1});
  EXPECT_EQ(collect_column_refs_sorted(parse_test_expr("b"), derived.columns), std::vector<size_t>{2});
  const TableSchema twice = testing::make_table("d", {column("a", ValueKind::Integer), column("a", ValueKind::Integer)}, {});
  EXPECT_TRUE(collect_column_refs_sorted(parse_test_expr("u.a"), twice.columns).empty());
  const TableSchema t = shape_table();
  EXPECT_EQ(collect_column_refs_sorted(parse_test_expr("coalesce(b, a + 1, (SELECT b FROM z))"), t.columns),
            (std::vector<size_t>{0, 1}));
}

// (k INTEGER key, a INTEGER, v VIRTUAL a * 2 + 1 NOT NULL, w VIRTUAL a + 1)
TableSchema virtual_table() {
  auto v = testing::generated(column("v", ValueKind::Integer, false), "a * 2 + 1", GeneratedKind::Virtual);
  auto w = testing::generated(column("w", ValueKind::Integer), "a + 1", GeneratedKind::Virtual);
  return testing::make_table("t", {column("k", ValueKind::Integer, false), column("a", ValueKind::Integer), v, w}, {0});
}

TEST(PreparedIndexPlan, VirtualColumnPullsInWhatItReads) {
  const TableSchema t = virtual_table();
  const size_t want_v[] = {2};
  PreparedIndex plan = PreparedIndex::make(t, want_v);
  EXPECT_EQ(plan.positions, (std::vector<size_t>{1, 2}));
  ASSERT_EQ(plan.virtual_columns.size(), 1u);
  EXPECT_EQ(plan.virtual_columns[0].position, 2u);
  EXPECT_EQ(plan.virtual_columns[0].shape, (ColumnExprShape{ColumnExprShape::Kind::Linear, 1, 0, 2, 1}));
  EXPECT_EQ(plan.row_slots, std::vector<size_t>{0});
  EXPECT_EQ(plan.row_positions, std::vector<size_t>{1});
  EXPECT_EQ(plan.other_key_columns, (std::vector<std::pair<size_t, size_t>>{{0, 0}}));

  const size_t want_w[] = {3};
  EXPECT_EQ(PreparedIndex::make(t, want_w).virtual_columns[0].shape.kind, ColumnExprShape::Kind::None);

  PreparedIndex none = PreparedIndex::make(t, {});
  EXPECT_TRUE(none.positions.empty() && none.row_slots.empty() && none.key_columns.empty());
  EXPECT_EQ(none.other_row_positions, std::vector<size_t>{1});
  EXPECT_EQ(none.other_key_columns.size(), 1u);

  const size_t drop[] = {1};
  PreparedIndex without = plan.without_positions(drop);
  EXPECT_EQ(without.positions, std::vector<size_t>{2});
  EXPECT_TRUE(without.row_slots.empty());
}

TEST(PreparedIndexPlan, FillsKeysCellsDefaultsAndVirtualColumns) {
  TableSchema t = virtual_table();
  const testing::StoredEntry entry = testing::stored_entry(t, {Value::integer(10), Value::integer(3), Value(), Value()});
  const size_t all[] = {0, 1, 2, 3};
  PreparedIndex plan = PreparedIndex::make(t, all);
  std::vector<Value> out;
  ASSERT_TRUE(index_key_values_from_row(plan, entry.key, entry.row, out, nullptr));
  EXPECT_EQ(out[0].as_integer(), 10);
  EXPECT_EQ(out[2].as_integer(), 7);
  EXPECT_EQ(out[3].as_integer(), 4);

  // A NULL a makes the NOT NULL VIRTUAL v fail.
  const testing::StoredEntry null_a = testing::stored_entry(t, {Value::integer(1), Value(), Value(), Value()});
  auto failed = index_key_values_from_row(plan, null_a.key, null_a.row, out, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "invalid value: VIRTUAL generated column at position 2 produced NULL but is NOT NULL");

  // A row stored before ADD COLUMN x DEFAULT 7 reads 7; a later one its own value.
  TableSchema before = testing::make_table("u", {column("k", ValueKind::Integer), column("a", ValueKind::Text)}, {0});
  const testing::StoredEntry old_row = testing::stored_entry(before, {Value::integer(1), Value::text("x")});
  TableSchema after = testing::make_table(
      "u", {column("k", ValueKind::Integer), column("a", ValueKind::Text), testing::with_default(column("x", ValueKind::Integer), "7")},
      {0});
  const testing::StoredEntry new_row = testing::stored_entry(after, {Value::integer(2), Value::text("y"), Value::integer(9)});
  const size_t want_x[] = {2};
  PreparedIndex xplan = PreparedIndex::make(after, want_x);
  ASSERT_TRUE(index_key_values_from_row(xplan, old_row.key, old_row.row, out, nullptr));
  EXPECT_EQ(out[2].as_integer(), 7);
  ASSERT_TRUE(index_key_values_from_row(xplan, new_row.key, new_row.row, out, nullptr));
  EXPECT_EQ(out[2].as_integer(), 9);
}

TEST(StoredValues, DefaultsGeneratedValuesAndColumnMaps) {
  auto nothing = eval_column_value(parse_test_expr("NULL"), ValueKind::Integer, false, "qty", false, nullptr);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().display(), "NOT NULL constraint failed: qty");
  EXPECT_EQ(eval_column_value(parse_test_expr("'5'"), ValueKind::Integer, true, "qty", true, nullptr)->as_integer(), 5);
  EXPECT_EQ(eval_column_value(parse_test_expr("'05'"), ValueKind::Integer, true, "qty", true, nullptr).error().display(),
            "type mismatch: expected INTEGER, got TEXT");

  // A Linear shape over a REAL operand is left to the evaluator.
  const TableSchema t = shape_table();
  const Expr e = parse_test_expr("a * 2 + 1");
  const ColumnExprShape shape = match_column_expr_pattern(e, t);
  std::vector<Value> row = {Value::real(1.5), Value()};
  auto v = eval_generated_column(shape, e, row, t.ensure_column_map(), nullptr);
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(v->as_real(), 4.0);

  // A copy builds its own map on first use.
  const TableSchema copy = t;
  EXPECT_TRUE(t.column_map.built());
  EXPECT_FALSE(copy.column_map.built());
  EXPECT_EQ(*copy.ensure_column_map().resolve("b"), 1u);
  EXPECT_EQ(*t.ensure_column_map().resolve("b"), 1u);
}

TEST(IndexEntries, UniqueAndNonUniqueLayouts) {
  const TableSchema t = testing::make_table(
      "t", {column("id", ValueKind::Integer), column("a", ValueKind::Integer), column("name", ValueKind::Text)}, {0});
  auto key_of = [&](const IndexDef& index, const std::vector<Value>& row, bool* null_seen = nullptr) {
    std::vector<uint8_t> key;
    auto r = build_index_key(key, index, row, std::vector<Value>{row[0]}, t, nullptr);
    EXPECT_TRUE(r);
    if (null_seen) *null_seen = *r;
    return key;
  };
  const IndexDef unique_a = testing::plain_index("u", {1}, true);
  const std::vector<Value> r1 = {Value::integer(1), Value::integer(1), Value::text("Bob")};
  const std::vector<Value> r2 = {Value::integer(2), Value::integer(1), Value::text("bob")};
  EXPECT_EQ(key_of(unique_a, r1), key_of(unique_a, r2));
  EXPECT_EQ(build_index_key_from_values(unique_a, r1, std::vector<Value>{r1[0]}), encode_key(std::vector<Value>{r1[0]}));

  const std::vector<Value> n1 = {Value::integer(3), Value(), Value()};
  const std::vector<Value> n2 = {Value::integer(4), Value(), Value()};
  bool null_seen = false;
  const auto k1 = key_of(unique_a, n1, &null_seen);
  EXPECT_TRUE(null_seen);
  EXPECT_NE(k1, key_of(unique_a, n2));
  EXPECT_EQ(k1, encode_key(std::vector<Value>{Value(), Value::integer(3)}));
  EXPECT_TRUE(build_index_key_from_values(unique_a, n1, std::vector<Value>{n1[0]}).empty());

  const IndexDef nocase = testing::plain_index("n", {2}, true, {Collation::NoCase});
  EXPECT_EQ(key_of(nocase, r1), key_of(nocase, r2));
  const IndexDef plain = testing::plain_index("p", {1});
  EXPECT_EQ(key_of(plain, r1), encode_key(std::vector<Value>{Value::integer(1), Value::integer(1)}));
  key_of(plain, n1, &null_seen);
  EXPECT_FALSE(null_seen);
  EXPECT_TRUE(build_index_key_from_values(plain, r1, std::vector<Value>{r1[0]}).empty());

  std::vector<uint8_t> rtrim;
  encode_index_key_value(Value::text("x  "), Collation::Rtrim, rtrim);
  EXPECT_EQ(rtrim, encode_key(std::vector<Value>{Value::text("x")}));

  IndexDef lower;
  lower.name = "l";
  lower.unique = true;
  lower.keys.emplace_back(ExpressionKey{Box<Expr>(parse_test_expr("lower(name)")), "lower(name)"});
  EXPECT_EQ(key_of(lower, r1), key_of(lower, r2));
  EXPECT_EQ(build_index_key_from_values(lower, r1, std::vector<Value>{r1[0]}), encode_key(std::vector<Value>{r1[0]}));
  EXPECT_EQ(key_of(lower, n1), encode_key(std::vector<Value>{Value(), Value::integer(3)}));
}

}  // namespace
}  // namespace dz::sql
