// Whole-row decoding through a table's row template: key columns from the
// key, dropped cells stepped over, DEFAULTs for cells old rows lack,
// VIRTUAL columns in column order, and the caller's array reused.
#include <gtest/gtest.h>

#include "access_fixture.hpp"
#include "sql/access/row_decoding.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/row_codec.hpp"
#include "sql/schema/column_layout.hpp"

namespace dz::sql {
namespace {

using namespace access_testing;

std::vector<uint8_t> key_of(std::vector<Value> values) { return encode_key(values); }

std::vector<uint8_t> cells(std::vector<Value> slots) { return *encode_row(slots); }

// The row's values as text, to compare with the expected ones.
std::string shown(const Row& row) {
  std::string out;
  for (const Value& v : row) {
    if (!out.empty()) out += ", ";
    if (v.is_null()) out += "NULL";
    else if (v.kind() == ValueKind::Integer) out += std::to_string(v.as_integer());
    else out += "'" + std::string(v.as_text()) + "'";
  }
  return out;
}

ColumnDef virtual_column(std::string name, std::string sql) {
  ColumnDef c = column(std::move(name), ValueKind::Integer);
  c.generated_expr = Box<Expr>(parse_expr(sql));
  c.generated_sql = sql;
  c.generated_kind = GeneratedKind::Virtual;
  return c;
}

TEST(RowTemplate, MalformedValuesAreRefused) {
  const TableSchema t = make_table("t", {column("id", ValueKind::Integer, false), column("a", ValueKind::Integer)}, {0});
  const RowTemplate rows(t);
  const std::vector<uint8_t> key = key_of({Value::integer(1)});
  struct Case {
    std::vector<uint8_t> value;
    const char* error;
  } cases[] = {
      {{}, "invalid value: row data too short"},
      {{0x01}, "invalid value: row data too short"},
      {{0x09, 0x00}, "invalid value: truncated null bitmap"},
  };
  for (const Case& c : cases) {
    Row out;
    EXPECT_EQ(rows.decode(key, c.value, out, nullptr).error().display(), c.error);
  }
}

TEST(RowTemplate, KeyColumnsDefaultsAndDroppedCells) {
  // A two-column key filling positions 2 and 0; one value cell (b).
  const TableSchema t = make_table(
      "t", {column("k2", ValueKind::Integer, false), column("b", ValueKind::Text), column("k1", ValueKind::Text, false)},
      {2, 0});
  Row out;
  ASSERT_TRUE(RowTemplate(t).decode(key_of({Value::text("x"), Value::integer(9)}), cells({Value::text("bee")}), out,
                                    nullptr));
  EXPECT_EQ(shown(out), "9, 'bee', 'x'");

  // Rows stored before ADD COLUMN get its DEFAULT, or NULL without one.
  const TableSchema added =
      add_column(add_column(t, with_default(column("d", ValueKind::Integer), "3 + 4")), column("e", ValueKind::Integer));
  ASSERT_TRUE(RowTemplate(added).decode(key_of({Value::text("x"), Value::integer(9)}), cells({Value::text("bee")}),
                                        out, nullptr));
  EXPECT_EQ(shown(out), "9, 'bee', 'x', 7, NULL");

  // A dropped column's cell is read past, not decoded into any column.
  TableSchema dropped = make_table("t", {column("id", ValueKind::Integer, false), column("c", ValueKind::Text)}, {0});
  dropped.dropped_positions = {0};
  dropped = *build_column_layout(std::move(dropped));
  ASSERT_TRUE(RowTemplate(dropped).decode(key_of({Value::integer(1)}), cells({Value::text("gone"), Value::text("kept")}),
                                          out, nullptr));
  EXPECT_EQ(shown(out), "1, 'kept'");
}

TEST(RowTemplate, VirtualColumnsSeeEarlierOnesAndTheArrayIsReused) {
  const TableSchema t = make_table("t",
                                   {column("id", ValueKind::Integer, false), column("a", ValueKind::Integer),
                                    virtual_column("v1", "a * 2"), virtual_column("v2", "v1 + 1")},
                                   {0});
  const RowTemplate rows(t);
  Row out;
  ASSERT_TRUE(rows.decode(key_of({Value::integer(1)}), cells({Value::integer(5)}), out, nullptr));
  EXPECT_EQ(shown(out), "1, 5, 10, 11");
  // The next row into the same array: nothing of the first is left behind.
  const Value* storage = out.data();
  ASSERT_TRUE(rows.decode(key_of({Value::integer(2)}), cells({Value()}), out, nullptr));
  EXPECT_EQ(shown(out), "2, NULL, NULL, NULL");
  EXPECT_EQ(out.data(), storage);
  // The fresh-row form decodes the same.
  EXPECT_EQ(shown(*decode_row(t, key_of({Value::integer(2)}), cells({Value()}), nullptr)), shown(out));
}

}  // namespace
}  // namespace dz::sql
