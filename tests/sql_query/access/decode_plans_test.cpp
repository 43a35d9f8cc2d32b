// The per-statement plans: row decode plans by SELECT list, the simple
// single-table plan, the covering test, and the decoding of stored cells.
#include <gtest/gtest.h>

#include "access_fixture.hpp"
#include "sql/access/decode_plans.hpp"
#include "sql/access/explain.hpp"
#include "sql/access/row_decoding.hpp"
#include "sql/encoding/row_codec.hpp"

namespace dz::sql {
namespace {

using namespace access_testing;

TableSchema abc() {
  return make_table("t",
                    {column("id", ValueKind::Integer, false), column("a", ValueKind::Integer),
                     column("b", ValueKind::Real), column("c", ValueKind::Text)},
                    {0},
                    {btree_index("ab", {1, 2}), partial(btree_index("pa", {1}), "a > 0"),
                     [] {
                       IndexDef i = btree_index("cn", {3});
                       std::get<ColumnKey>(i.keys[0]).collation = Collation::NoCase;
                       return i;
                     }()});
}

std::optional<RowDecodePlan> plan_for(const TableSchema& t, std::string_view list) {
  return build_row_decode_plan(parse_select("SELECT " + std::string(list) + " FROM t").columns, t);
}

TEST(DecodePlans, RowDecodePlanBySelectList) {
  const TableSchema t = abc();
  EXPECT_TRUE(std::holds_alternative<decode::WholeRow>(*plan_for(t, "*")));
  EXPECT_TRUE(std::holds_alternative<decode::WholeRow>(*plan_for(t, "id, a, b, c")));
  EXPECT_TRUE(std::get<decode::WholeRow>(*plan_for(t, "*")).simple_layout);

  const auto ca = std::get<decode::ColumnList>(*plan_for(t, "c, a"));
  EXPECT_EQ(ca.positions, (std::vector<size_t>{3, 1}));
  EXPECT_TRUE(ca.distinct);
  EXPECT_EQ(ca.fast_path.mode, 0);
  // a and c sit in slots 0 and 2; the REAL before c is fixed-width, so a
  // probe reads both at fixed offsets.
  ASSERT_TRUE(ca.fast_path.probe.has_value());
  EXPECT_EQ(ca.fast_path.probe->cells.size(), 2u);
  EXPECT_EQ(ca.fast_path.probe->cells[1].offset, 18u);
  EXPECT_FALSE(ca.fast_path.probe->cells[1].fixed);

  const auto ida = std::get<decode::ColumnList>(*plan_for(t, "id, a, b"));
  EXPECT_EQ(ida.fast_path.mode, 1);
  EXPECT_TRUE(ida.fast_path.in_order);

  const auto aa = std::get<decode::ColumnList>(*plan_for(t, "a, a"));
  EXPECT_FALSE(aa.distinct);
  EXPECT_EQ(aa.fast_path.mode, 2);
  EXPECT_TRUE(aa.extractor.has_value());

  EXPECT_TRUE(std::holds_alternative<decode::Computed>(*plan_for(t, "a + 1, c IS NULL")));
  EXPECT_FALSE(plan_for(t, "upper(c)").has_value());
  EXPECT_FALSE(plan_for(t, "CAST(a AS TEXT)").has_value());
  EXPECT_FALSE(plan_for(t, "$1").has_value());

  const TableSchema defaulted = add_column(t, with_default(column("d", ValueKind::Integer), "7"));
  const auto d = std::get<decode::ColumnList>(
      *build_row_decode_plan(parse_select("SELECT a, d FROM t").columns, defaulted));
  EXPECT_EQ(d.fast_path.mode, 2);
}

TEST(DecodePlans, SimpleSelectPlansAndCovering) {
  Schema schema;
  schema.register_table(abc());
  schema.views["v"] = ViewDef{"v", "SELECT * FROM t", {}};
  auto plan = [&](std::string_view sql) { return build_simple_select_plan(schema, parse_select(sql)); };
  ASSERT_TRUE(plan("SELECT * FROM t WHERE id = $1"));
  ASSERT_TRUE(plan("SELECT * FROM t WHERE id = $1")->key_template.has_value());
  EXPECT_EQ(std::get<uint64_t>((*plan("SELECT * FROM t WHERE id = $1")->key_template)[0].source), 1u);
  EXPECT_FALSE(plan("SELECT * FROM t WHERE id = 1 AND id = 2")->key_template.has_value());
  EXPECT_FALSE(plan("SELECT * FROM t WHERE t.id = 1")->key_template.has_value());
  EXPECT_EQ(plan("SELECT c FROM t WHERE a > 1")->needed_columns, (std::vector<size_t>{1, 3}));
  EXPECT_FALSE(plan("SELECT * FROM t"));
  EXPECT_FALSE(plan("SELECT * FROM v WHERE a = 1"));
  EXPECT_FALSE(plan("SELECT * FROM t WHERE a = 1 ORDER BY a"));
  EXPECT_FALSE(plan("SELECT upper(c) FROM t WHERE a = 1"));

  auto covered = [&](std::string_view sql) { return select_uses_covering_index(schema, parse_select(sql)); };
  EXPECT_TRUE(covered("SELECT a, b, id FROM t WHERE a = 1"));
  EXPECT_FALSE(covered("SELECT a, b, c FROM t WHERE a = 1"));
  EXPECT_FALSE(covered("SELECT a FROM t WHERE a > 0 AND a = 3 AND c = 'x'"));
  EXPECT_FALSE(covered("SELECT c FROM t WHERE c = 'x'"));  // NOCASE keys hold folded text
}

TEST(DecodePlans, ExtractingSingleCells) {
  const std::vector<uint8_t> row = *encode_row(std::vector<Value>{Value::integer(5), Value(), Value::text("hi")});
  struct Case {
    size_t slot;
    RowColumn::State state;
  } cases[] = {{0, RowColumn::State::Cell}, {1, RowColumn::State::Null}, {2, RowColumn::State::Cell},
               {5, RowColumn::State::Missing}};
  for (const Case& c : cases) {
    auto got = decode_row_column(row, c.slot);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->state, c.state) << c.slot;
  }
  EXPECT_EQ(cell_ref_to_value(decode_row_column(row, 2)->cell)->as_text(), "hi");
  auto values = decode_row_columns(row, std::vector<size_t>{0, 2, 7});
  ASSERT_TRUE(values);
  EXPECT_EQ((*values)[0].as_integer(), 5);
  EXPECT_EQ((*values)[1].as_text(), "hi");
  EXPECT_TRUE((*values)[2].is_null());

  struct Bad {
    std::vector<uint8_t> bytes;
    const char* error;
  } bad[] = {
      {{0x01}, "invalid value: row data too short"},
      {{0x09, 0x00}, "invalid value: truncated null bitmap"},
  };
  for (const Bad& b : bad) EXPECT_EQ(decode_row_column(b.bytes, 0).error().display(), b.error);
  EXPECT_EQ(cell_to_value(7, std::vector<uint8_t>(8, 0)).error().display(),
            "invalid value: invalid fixed-width column length");
  EXPECT_EQ(cell_to_value(2, std::vector<uint8_t>{0xFF}).error().display(), "invalid value: invalid UTF-8 in column");
  EXPECT_EQ(cell_to_value(10, std::vector<uint8_t>{0xC3}).error().display(),
            "invalid value: invalid UTF-8 in JSON column");
  EXPECT_EQ(cell_to_value(16, {}).error().display(), "invalid value: unknown column type tag: 16");
  EXPECT_EQ(cell_to_value(0, {}).error().display(), "invalid value: unknown column type tag: 0");
}

TEST(DecodePlans, LiteralTexts) {
  struct Case {
    Value v;
    const char* text;
  } cases[] = {
      {Value(), "NULL"},
      {Value::integer(-7), "-7"},
      {Value::real(2.0), "2"},
      {Value::real(0.5), "0.5"},
      {Value::real(1e21), "1000000000000000000000"},
      {Value::real(std::nan("")), "NaN"},
      {Value::real(-1.0 / 0.0), "-inf"},
      {Value::text("it's"), "'it's'"},
      {Value::boolean(true), "true"},
      {Value::blob(std::vector<uint8_t>{1}), "BLOB"},
      {Value::jsonb(std::vector<uint8_t>{1}), "JSONB '<binary>'"},
  };
  for (const Case& c : cases) EXPECT_EQ(sql_literal_text(c.v), c.text);
}

}  // namespace
}  // namespace dz::sql
