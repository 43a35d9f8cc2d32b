#include <gtest/gtest.h>

#include "sql/encoding/key_codec.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/write/conflict_plan.hpp"
#include "sql/schema/index_keys.hpp"
#include "write_fixture.hpp"

namespace dz::sql::write_testing {
namespace {

TEST(InsertConflict, DoUpdateMergesWithTheExcludedRow) {
  WriteFixture f;
  f.create_table("CREATE TABLE kv (k TEXT PRIMARY KEY, n INTEGER)");
  const std::string upsert = "INSERT INTO kv VALUES ('a', 1) ON CONFLICT (k) DO UPDATE SET n = n + excluded.n";
  EXPECT_EQ(f.count_of(upsert), 1u);
  EXPECT_EQ(f.count_of(upsert), 1u);
  EXPECT_EQ(show(f.rows("kv")), "('a',2)");
  EXPECT_EQ(f.count_of("INSERT INTO kv VALUES ('a', 1) ON CONFLICT (k) DO UPDATE SET n = 0 WHERE false"), 0u);
  EXPECT_EQ(show(f.rows("kv")), "('a',2)");
  auto r = f.run("INSERT INTO kv VALUES ('a', 5), ('b', 6) ON CONFLICT (k) DO UPDATE SET n = excluded.n * 10 "
                 "RETURNING k, n, old.n");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(show(r->query().rows), "('a',50,2)('b',6,NULL)");
}

TEST(InsertConflict, TargetsAndTheirRefusals) {
  const struct {
    std::string_view sql;
    std::string_view error;
  } cases[] = {
      {"INSERT INTO w VALUES (1, 'x', 1) ON CONFLICT DO UPDATE SET n = 1",
       "unsupported: ON CONFLICT without target requires DO NOTHING"},
      {"INSERT INTO w VALUES (1, 'x', 1) ON CONFLICT (n) DO NOTHING",
       "plan error: no unique index matches the ON CONFLICT target"},
      {"INSERT INTO w VALUES (1, 'x', 1) ON CONFLICT (nope) DO NOTHING", "column 'nope' not found"},
      {"INSERT INTO w VALUES (1, 'x', 1) ON CONFLICT (id) DO UPDATE SET g = 1", "cannot update generated column 'g'"},
      {"INSERT INTO w VALUES (2, 'x', 1) ON CONFLICT (id) DO NOTHING",
       "unique constraint violated: constraint 'x', UNIQUE (x) of table 'w'"},
      {"INSERT INTO w VALUES (1, 'y', 1) ON CONFLICT (x) DO NOTHING", "duplicate primary key"},
      {"INSERT INTO w VALUES (1, 'y', 1) ON CONFLICT (id) DO UPDATE SET n = 9223372036854775807 + n",
       "integer overflow"},
  };
  for (const auto& c : cases) {
    WriteFixture f;
    f.create_table(
        "CREATE TABLE w (id INTEGER PRIMARY KEY, x TEXT UNIQUE, n INTEGER, g INTEGER GENERATED ALWAYS AS (n) STORED)");
    ASSERT_EQ(f.count_of("INSERT INTO w VALUES (1, 'x', 1)"), 1u);
    EXPECT_EQ(f.error_of(c.sql), c.error) << c.sql;
    EXPECT_EQ(show(f.rows("w")), "(1,'x',1,1)") << c.sql;
  }
  WriteFixture f;
  f.create_table("CREATE TABLE w (id INTEGER PRIMARY KEY, x TEXT UNIQUE, n INTEGER)");
  ASSERT_EQ(f.count_of("INSERT INTO w VALUES (1, 'x', 1)"), 1u);
  EXPECT_EQ(f.count_of("INSERT INTO w VALUES (2, 'x', 5) ON CONFLICT ON CONSTRAINT x DO UPDATE SET n = excluded.n"),
            1u);
  EXPECT_EQ(f.count_of("INSERT INTO w VALUES (1, 'z', 6) ON CONFLICT ON CONSTRAINT w_pkey DO UPDATE SET n = 6"), 1u);
  EXPECT_EQ(show(f.rows("w")), "(1,'x',6)");
}

// DO NOTHING skips a collision on any unique key and leaves the other row's
// index entry in place.
TEST(InsertConflict, DoNothingKeepsTheOtherRowReachableThroughItsIndex) {
  WriteFixture f;
  f.create_table("CREATE TABLE u (id INTEGER PRIMARY KEY, x TEXT UNIQUE)");
  ASSERT_EQ(f.count_of("INSERT INTO u VALUES (1, 'x')"), 1u);
  EXPECT_EQ(f.count_of("INSERT INTO u VALUES (2, 'x') ON CONFLICT DO NOTHING"), 0u);
  EXPECT_EQ(f.count_of("INSERT INTO u VALUES (1, 'q'), (3, 'r') ON CONFLICT DO NOTHING"), 1u);
  std::vector<uint8_t> k;
  encode_key_value(k, T("x"));
  auto entry = f.txn().table_get(index_tree_name("u", "__uq_u_x"), k);
  ASSERT_TRUE(entry && *entry);
  std::vector<uint8_t> one;
  encode_key_value(one, I(1));
  EXPECT_EQ(**entry, one);
  std::vector<uint8_t> q;
  encode_key_value(q, T("q"));
  auto none = f.txn().table_get(index_tree_name("u", "__uq_u_x"), q);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(show(f.rows("u")), "(1,'x')(3,'r')");
}

// The target index is asked before the row is written: its conflict is the
// one handled even when the key collides too.
TEST(InsertConflict, TheTargetIndexIsAskedFirst) {
  WriteFixture f;
  f.create_table("CREATE TABLE u (id INTEGER PRIMARY KEY, x TEXT UNIQUE, n INTEGER)");
  ASSERT_EQ(f.count_of("INSERT INTO u VALUES (1, 'a', 0), (2, 'b', 0)"), 2u);
  EXPECT_EQ(f.count_of("INSERT INTO u VALUES (1, 'b', 5) ON CONFLICT (x) DO UPDATE SET n = excluded.n"), 1u);
  EXPECT_EQ(show(f.rows("u")), "(1,'a',0)(2,'b',5)");
  EXPECT_EQ(f.count_of("INSERT INTO u VALUES (1, 'b', 5) ON CONFLICT (x) DO NOTHING"), 0u);
  EXPECT_EQ(f.error_of("INSERT INTO u VALUES (1, 'c', 5) ON CONFLICT (x) DO NOTHING"), "duplicate primary key");
}

TEST(InsertConflict, DoUpdateMovesChangedIndexEntries) {
  WriteFixture f;
  f.create_table("CREATE TABLE m (id INTEGER PRIMARY KEY, x TEXT UNIQUE, y INTEGER)");
  f.create_index("CREATE INDEX m_y ON m (y)");
  ASSERT_EQ(f.count_of("INSERT INTO m VALUES (1, 'a', 1), (2, 'b', 2)"), 2u);
  EXPECT_EQ(f.error_of("INSERT INTO m VALUES (1, 'z', 0) ON CONFLICT (id) DO UPDATE SET x = 'b'"),
            "unique constraint violated: constraint 'x', UNIQUE (x) of table 'm'");
  WriteFixture g;
  g.create_table("CREATE TABLE m (id INTEGER PRIMARY KEY, x TEXT UNIQUE, y INTEGER)");
  g.create_index("CREATE INDEX m_y ON m (y)");
  ASSERT_EQ(g.count_of("INSERT INTO m VALUES (1, 'a', 1), (2, 'b', 2)"), 2u);
  EXPECT_EQ(g.count_of("INSERT INTO m VALUES (1, 'z', 0) ON CONFLICT (id) DO UPDATE SET x = 'c', y = 7"), 1u);
  EXPECT_EQ(show(g.rows("m")), "(1,'c',7)(2,'b',2)");
  EXPECT_EQ(g.entries(index_tree_name("m", "__uq_m_x")), 2u);
  EXPECT_EQ(g.entries(index_tree_name("m", "m_y")), 2u);
  std::vector<uint8_t> c;
  encode_key_value(c, T("c"));
  auto entry = g.txn().table_get(index_tree_name("m", "__uq_m_x"), c);
  ASSERT_TRUE(entry && *entry);
}

TEST(InsertForeignKeys, DoUpdateOfAReferencedValueMeetsTheReferencingRows) {
  WriteFixture f;
  f.create_table("CREATE TABLE p (id INTEGER PRIMARY KEY, code TEXT UNIQUE, n INTEGER)");
  f.create_table("CREATE TABLE c (id INTEGER PRIMARY KEY, pc TEXT REFERENCES p(code))");
  f.create_index("CREATE INDEX c_pc ON c (pc)");
  ASSERT_EQ(f.count_of("INSERT INTO p VALUES (1, 'one', 0), (2, 'two', 0)"), 2u);
  ASSERT_EQ(f.count_of("INSERT INTO c VALUES (1, 'one')"), 1u);
  EXPECT_EQ(f.error_of("INSERT INTO p VALUES (1, 'uno', 0) ON CONFLICT (id) DO UPDATE SET code = excluded.code"),
            "FOREIGN KEY constraint violated: p");
  EXPECT_EQ(f.count_of("INSERT INTO p VALUES (1, 'one', 5) ON CONFLICT (id) DO UPDATE SET code = excluded.code, "
                       "n = excluded.n"),
            1u);
  EXPECT_EQ(f.count_of("INSERT INTO p VALUES (2, 'deux', 7) ON CONFLICT (id) DO UPDATE SET code = excluded.code"),
            1u);
  EXPECT_EQ(show(f.rows("p")), "(1,'one',5)(2,'deux',0)");
}

TEST(InsertForeignKeys, ImmediateDeferredAndSelfReferences) {
  WriteFixture f;
  f.create_table("CREATE TABLE p (id INTEGER PRIMARY KEY, code TEXT UNIQUE)");
  f.create_table("CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id), pc TEXT REFERENCES p(code))");
  f.create_table("CREATE TABLE emp (id INTEGER PRIMARY KEY, boss INTEGER REFERENCES emp(id))");
  f.create_table(
      "CREATE TABLE d (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)");
  ASSERT_EQ(f.count_of("INSERT INTO p VALUES (1, 'one')"), 1u);
  EXPECT_EQ(f.count_of("INSERT INTO c VALUES (1, 1, 'one'), (2, NULL, NULL)"), 2u);
  EXPECT_EQ(f.error_of("INSERT INTO c VALUES (3, 2, NULL)"), "FOREIGN KEY constraint violated: p");
  EXPECT_EQ(f.error_of("INSERT INTO c VALUES (3, NULL, 'two')"), "FOREIGN KEY constraint violated: p");
  EXPECT_EQ(f.count_of("INSERT INTO emp VALUES (1, 1)"), 1u);
  EXPECT_EQ(f.count_of("INSERT INTO emp VALUES (2, 1)"), 1u);
  EXPECT_EQ(f.error_of("INSERT INTO emp VALUES (3, 4)"), "FOREIGN KEY constraint violated: emp");
  EXPECT_EQ(f.count_of("INSERT INTO d VALUES (1, 5)"), 1u);
  ASSERT_EQ(f.txn().deferred_fk_checks().size(), 1u);
  const txn::DeferredFkCheck& check = f.txn().deferred_fk_checks()[0];
  EXPECT_EQ(check.table, "d");
  EXPECT_EQ(check.constraint, "p");
  EXPECT_EQ(check.columns, (std::vector<std::string>{"pid"}));
  EXPECT_EQ(check.referenced_columns, (std::vector<std::string>{"id"}));
  std::vector<uint8_t> one;
  encode_key_value(one, I(1));
  EXPECT_EQ(check.key, one);
}

}  // namespace
}  // namespace dz::sql::write_testing

namespace dz::sql::write_testing {
namespace {

TEST(InsertConflict, CounterUpdatesBecomeIncrementsOnlyOnPlainTables) {
  WriteFixture f;
  f.create_table("CREATE TABLE c (k TEXT PRIMARY KEY, n INTEGER, m INTEGER, r REAL)");
  f.create_table("CREATE TABLE ix (k TEXT PRIMARY KEY, n INTEGER UNIQUE)");
  const struct {
    std::string_view sql;
    std::optional<std::vector<std::pair<int64_t, size_t>>> increments;  // signed amount, column
  } cases[] = {
      {"INSERT INTO c VALUES ('a', 1, 1, 1) ON CONFLICT (k) DO UPDATE SET n = n + 1, m = m - 5", {{{1, 1}, {-5, 2}}}},
      {"INSERT INTO c VALUES ('a', 1, 1, 1) ON CONFLICT (k) DO UPDATE SET n = n + 1 WHERE n < 3", std::nullopt},
      {"INSERT INTO c VALUES ('a', 1, 1, 1) ON CONFLICT (k) DO UPDATE SET n = m + 1", std::nullopt},
      {"INSERT INTO c VALUES ('a', 1, 1, 1) ON CONFLICT (k) DO UPDATE SET n = n + excluded.n", std::nullopt},
      {"INSERT INTO c VALUES ('a', 1, 1, 1) ON CONFLICT (k) DO UPDATE SET r = r + 1", std::nullopt},
      {"INSERT INTO c VALUES ('a', 1, 1, 1) ON CONFLICT (k) DO UPDATE SET n = n + 1, n = n + 2", std::nullopt},
      {"INSERT INTO c VALUES ('a', 1, 1, 1) ON CONFLICT (k) DO UPDATE SET k = k + 1", std::nullopt},
      {"INSERT INTO c VALUES ('a', 1, 1, 1) ON CONFLICT (k) DO NOTHING", std::nullopt},
      {"INSERT INTO ix VALUES ('a', 1) ON CONFLICT (k) DO UPDATE SET n = n + 1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_sql(c.sql, false);
    ASSERT_TRUE(parsed) << parsed.error().display();
    const InsertStmt& stmt = std::get<InsertStmt>(parsed->v);
    auto plan = resolve_conflict_plan(*f.schema().table(stmt.table), *stmt.on_conflict);
    ASSERT_TRUE(plan) << plan.error().display();
    ASSERT_EQ(plan->increments.has_value(), c.increments.has_value()) << c.sql;
    if (!c.increments) continue;
    std::vector<std::pair<int64_t, size_t>> got;
    for (const EncodedIncrement& inc : *plan->increments) {
      got.emplace_back(inc.op == BinaryOperator::Sub ? -inc.amount : inc.amount, inc.column);
      EXPECT_EQ(inc.slot, inc.column - 1) << c.sql;
    }
    EXPECT_EQ(got, *c.increments) << c.sql;
  }
}

}  // namespace
}  // namespace dz::sql::write_testing
