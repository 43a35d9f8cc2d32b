#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <algorithm>
#include <random>

#include "sql/parser/convert/parse_sql.hpp"
#include "sql/schema/column_layout.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/write/insert_copy.hpp"
#include "write_fixture.hpp"

namespace dz::sql::write_testing {
namespace {

class InsertCopy : public ::testing::Test {
 protected:
  void SetUp() override { install_test_select(); }
  void TearDown() override { set_encoded_copy_disabled(false); }
};

// The same definition under another name: same types, key and layout.
void clone_table(WriteFixture& f, std::string_view from, std::string to) {
  TableSchema t = f.schema().table(from)->clone();
  t.name = to;
  ASSERT_TRUE(f.txn().create_table(to));
  f.schema().register_table(std::move(t));
}

// Seeded source rows: NULLs, long texts stored out of line, rows written
// before an added column, a dropped column's slot, VECTOR values; the copy
// and the general way must leave equal tables and counts.
TEST_F(InsertCopy, CopiedRowsEqualTheGeneralWay) {
  const uint32_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  WriteFixture f;
  f.create_table("CREATE TABLE s (id INTEGER PRIMARY KEY, a TEXT, b INTEGER, d REAL)");
  auto text = [&](size_t n) {
    std::string s(n, 'a');
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
  };
  auto insert_some = [&](int from, int to, bool with_c) {
    for (int id = from; id < to; ++id) {
      std::string sql = "INSERT INTO s VALUES (" + std::to_string(id) + ", ";
      sql += rng() % 4 == 0 ? "NULL" : "'" + text(rng() % 3 == 0 ? 9000 : 5) + "'";
      sql += ", " + (rng() % 4 == 0 ? std::string("NULL") : std::to_string(static_cast<int64_t>(rng()) - 2000000000));
      sql += ", " + (rng() % 4 == 0 ? std::string("NULL") : std::to_string(rng() % 1000) + ".5");
      if (with_c) sql += ", " + (rng() % 2 == 0 ? std::string("NULL") : std::to_string(rng() % 9));
      sql += ")";
      ASSERT_EQ(f.count_of(sql), 1u) << sql;
    }
  };
  insert_some(1, 40, false);
  // ADD COLUMN c INTEGER DEFAULT 7: the rows above keep three cells.
  {
    TableSchema t = f.schema().table("s")->clone();
    ColumnDef c;
    c.name = "c";
    c.data_type = DataType(ValueKind::Integer);
    c.position = 4;
    c.default_sql = "7";
    c.default_expr = Box<Expr>(Expr(expr::Literal{Value::integer(7)}));
    t.columns.push_back(std::move(c));
    auto built = build_column_layout(std::move(t));
    ASSERT_TRUE(built) << built.error().display();
    f.schema().register_table(std::move(*built));
  }
  insert_some(40, 60, true);
  // DROP COLUMN b: its cell stays behind as a dropped slot. Then a VECTOR
  // column is added.
  {
    TableSchema t = f.schema().table("s")->clone();
    const size_t b = 2;
    std::vector<uint16_t> dropped = t.dropped_positions;
    for (size_t v = 0; v < t.value_columns.size(); ++v) {
      if (t.value_columns[v] == b) dropped.push_back(t.value_physical_positions[v]);
    }
    std::sort(dropped.begin(), dropped.end());
    t.dropped_positions = dropped;
    t.columns.erase(t.columns.begin() + b);
    ColumnDef vec;
    vec.name = "v";
    vec.data_type = DataType::vector(2);
    t.columns.push_back(std::move(vec));
    for (size_t i = 0; i < t.columns.size(); ++i) t.columns[i].position = static_cast<uint16_t>(i);
    auto built = build_column_layout(std::move(t));
    ASSERT_TRUE(built) << built.error().display();
    f.schema().register_table(std::move(*built));
  }
  for (int id = 60; id < 80; ++id) {
    const std::string sql = "INSERT INTO s VALUES (" + std::to_string(id) + ", 'x" + std::to_string(id) + "', 0.5, " +
                            std::to_string(id % 3) + ", $1)";
    const float v[2] = {1.5f, static_cast<float>(id)};
    auto r = f.run(sql, {id % 2 ? Value::null() : Value::vector(v)});
    ASSERT_TRUE(r) << sql << ": " << r.error().display();
  }
  clone_table(f, "s", "t1");
  clone_table(f, "s", "t2");
  ASSERT_EQ(f.count_of("INSERT INTO t1 VALUES (100, 'before', 1.5, 1, NULL)"), 1u);
  ASSERT_EQ(f.count_of("INSERT INTO t2 VALUES (100, 'before', 1.5, 1, NULL)"), 1u);

  test_select_reads().clear();
  EXPECT_EQ(f.count_of("INSERT INTO t1 SELECT * FROM s"), 79u);
  EXPECT_TRUE(test_select_reads().empty()) << "the copy reads the stored rows itself";
  set_encoded_copy_disabled(true);
  EXPECT_EQ(f.count_of("INSERT INTO t2 SELECT * FROM s"), 79u);
  EXPECT_FALSE(test_select_reads().empty());
  EXPECT_TRUE(same_rows(f.rows("t1"), f.rows("t2")));
  EXPECT_TRUE(same_rows(f.rows("t1"), [&] {
    auto rows = f.rows("s");
    rows.push_back(f.rows("t2").back());
    return rows;
  }()));
  set_encoded_copy_disabled(false);
  EXPECT_EQ(f.error_of("INSERT INTO t1 SELECT * FROM s"), "duplicate primary key");
  EXPECT_EQ(f.rows("t1").size(), 80u);
  EXPECT_TRUE(f.schema().written_tables.contains("t1"));
}

TEST_F(InsertCopy, OnlyPlainTablesOfTheSameShapeAreCopied) {
  WriteFixture f;
  f.create_table("CREATE TABLE s (id INTEGER PRIMARY KEY, a TEXT)");
  f.create_table("CREATE TABLE same (id INTEGER PRIMARY KEY, a TEXT)");
  f.create_table("CREATE TABLE other_type (id INTEGER PRIMARY KEY, a INTEGER)");
  f.create_table("CREATE TABLE not_null (id INTEGER PRIMARY KEY, a TEXT NOT NULL)");
  f.create_table("CREATE TABLE indexed (id INTEGER PRIMARY KEY, a TEXT UNIQUE)");
  ASSERT_EQ(f.count_of("INSERT INTO s VALUES (1, NULL), (2, 'b')"), 2u);
  f.create_view("v", "SELECT id, a FROM s");
  const struct {
    std::string_view sql;
    bool copied;
  } cases[] = {
      {"INSERT INTO same SELECT * FROM s", true},
      {"INSERT INTO same SELECT * FROM v", false},
      {"INSERT INTO same SELECT * FROM s RETURNING id", false},
      {"INSERT INTO same SELECT * FROM s ON CONFLICT DO NOTHING", false},
      {"INSERT INTO other_type SELECT * FROM s", false},
      {"INSERT INTO not_null SELECT * FROM s", false},
      {"INSERT INTO indexed SELECT * FROM s", false},
      {"INSERT INTO same (id, a) SELECT * FROM s", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_sql(c.sql, false);
    ASSERT_TRUE(parsed) << parsed.error().display();
    const InsertStmt& stmt = std::get<InsertStmt>(parsed->v);
    const TableSchema* target = f.schema().table(stmt.table);
    EXPECT_EQ(encoded_copy_source(f.context(), stmt, *target) != nullptr, c.copied) << c.sql;
  }
}

}  // namespace
}  // namespace dz::sql::write_testing
