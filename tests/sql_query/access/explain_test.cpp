// EXPLAIN lines, golden: the wording is an interface.
#include <gtest/gtest.h>

#include "access_fixture.hpp"
#include "sql/access/explain.hpp"

namespace dz::sql {
namespace {

using namespace access_testing;

struct ExplainFixture {
  AccessDb db;
  Schema schema;

  ExplainFixture() {
    TableSchema t = make_table("t",
                               {column("id", ValueKind::Integer, false), column("a", ValueKind::Integer),
                                column("b", ValueKind::Text), column("c", ValueKind::Real),
                                column("g", ValueKind::Integer)},
                               {0}, {btree_index("ab", {1, 2})});
    std::vector<Row> rows;
    for (int64_t i = 1; i <= 10; ++i) {
      rows.push_back({Value::integer(i), Value::integer(i % 3), Value::text(std::string(1, static_cast<char>('a' + i))),
                      Value::real(static_cast<double>(i) / 2), Value::integer(i % 4)});
    }
    db.create(t, rows);
    TableSchema p = make_table("p",
                               {column("x", ValueKind::Integer, false), column("y", ValueKind::Integer, false),
                                column("z", ValueKind::Integer)},
                               {0, 1});
    db.create(p, {});
    schema.register_table(std::move(t));
    schema.register_table(std::move(p));
    schema.views["v"] = ViewDef{"v", "SELECT * FROM t WHERE c > 1", {}};
  }

  Result<std::vector<std::string>, SqlError> explain(std::string_view sql) {
    txn::ReadTxn r = db.read();
    ExplainContext ctx{schema, [&](std::string_view tree) -> Result<std::optional<uint64_t>, SqlError> {
                         auto d = r.resolve_table(tree);
                         if (!d) {
                           if (d.error().is(storage::StorageErrorKind::TableNotFound)) return std::optional<uint64_t>();
                           return fail(SqlError(d.error()));
                         }
                         return std::optional<uint64_t>(d->entry_count);
                       },
                       true};
    Statement s = parse_statement(sql);
    const Statement& inner = s.kind() == Statement::Kind::Explain ? *std::get<stmt::Explain>(s.v).inner : s;
    QueryResult q = DZ_TRY(explain_statement(ctx, inner));
    EXPECT_EQ(q.columns, std::vector<std::string>{"plan"});
    std::vector<std::string> lines;
    for (const Row& row : q.rows) lines.emplace_back(row[0].as_text());
    return lines;
  }
};

using Lines = std::vector<std::string>;

TEST(Explain, AccessPhrasesOfSelect) {
  ExplainFixture f;
  struct Case {
    const char* sql;
    Lines lines;
  } cases[] = {
      {"SELECT * FROM t WHERE id = 7", {"SEARCH TABLE t USING PRIMARY KEY (id = 7) of 10 rows"}},
      {"SELECT * FROM t WHERE id = 5.0", {"SEARCH TABLE t USING PRIMARY KEY (id = 5) of 10 rows"}},
      {"SELECT * FROM t WHERE id > 2.5", {"SEARCH TABLE t USING PRIMARY KEY RANGE (id >= 3) of 10 rows"}},
      {"SELECT * FROM t WHERE id BETWEEN 3 AND 7",
       {"SEARCH TABLE t USING PRIMARY KEY RANGE (id >= 3, id <= 7) of 10 rows"}},
      {"SELECT * FROM t WHERE a = 1 AND b > 'x' AND b < 'z'",
       {"SEARCH TABLE t USING INDEX ab (a = ?, b > ?, b < ?) of 10 rows"}},
      {"SELECT * FROM t WHERE c = 1", {"SCAN TABLE t rows=10", "FILTER"}},
      {"SELECT * FROM t WHERE a <> 1", {"SCAN TABLE t rows=10", "FILTER"}},
      {"SELECT * FROM t WHERE id = 9007199254740992.0", {"SCAN TABLE t rows=10", "FILTER"}},
      {"SELECT * FROM t WHERE a = 1 AND id IN (3, 1, 3)",
       {"SEARCH TABLE t USING PRIMARY KEY LIST (id IN 2 keys) of 10 rows"}},
      {"SELECT * FROM t WHERE id IN (3, NULL)", {"SEARCH TABLE t USING PRIMARY KEY LIST (id IN 1 keys) of 10 rows"}},
      {"SELECT * FROM t WHERE id IN (3, 'x')", {"SCAN TABLE t rows=10", "FILTER"}},
      {"SELECT * FROM t WHERE id = ANY(ARRAY[4, 2, 4])",
       {"SEARCH TABLE t USING PRIMARY KEY LIST (id IN 2 keys) of 10 rows"}},
      {"SELECT * FROM t WHERE a IN (1, 2)", {"SEARCH TABLE t USING INDEX ab LIST (a IN 2 keys) of 10 rows"}},
      {"SELECT * FROM p WHERE x IN (1, 2, 3)",
       {"SEARCH TABLE p USING PRIMARY KEY PREFIX LIST (x IN 3 keys) of 0 rows"}},
      {"SELECT * FROM t WHERE id IN (1, 2) OR a = ANY(ARRAY[0])",
       {"SEARCH TABLE t USING UNION OF (PRIMARY KEY LIST (id IN 2 keys), INDEX ab LIST (a IN 1 keys)) of 10 rows"}},
      {"SELECT * FROM t WHERE id IN (1, 2) OR c = 1", {"SCAN TABLE t rows=10", "FILTER"}},
      {"SELECT * FROM p WHERE x = 1", {"SEARCH TABLE p USING PRIMARY KEY PREFIX (x = 1) of 0 rows"}},
      {"SELECT * FROM T", {"SCAN TABLE t rows=10"}},
      {"SELECT 1 + 1", {"CONSTANT ROW"}},
      {"SELECT COUNT(*) FROM t", {"COUNT(*) FROM CATALOG over SCAN TABLE t rows=10"}},
      {"SELECT g, COUNT(*) FROM t GROUP BY g", {"STREAM GROUP BY (fused scan+group) over SCAN TABLE t rows=10"}},
      {"SELECT * FROM t ORDER BY c DESC LIMIT 3",
       {"TOPK SCAN (fused scan+filter+sort+limit) over SCAN TABLE t rows=10", "LIMIT"}},
      {"SELECT * FROM t ORDER BY a, b LIMIT 10 OFFSET 5",
       {"SEARCH TABLE t USING INDEX ab of 10 rows", "KEY ORDER", "OFFSET 5", "LIMIT 10"}},
      {"SELECT * FROM t ORDER BY a + 1, b LIMIT 10", {"SCAN TABLE t rows=10", "SORT", "LIMIT 10"}},
      {"SELECT SUM(a) FROM t", {"STREAM AGGREGATE (fused scan+aggregate) over SCAN TABLE t rows=10"}},
      {"SELECT * FROM v", {"SCAN TABLE t AS v rows=10", "FILTER"}},
      {"SELECT a, b, id FROM t WHERE a = 1", {"SEARCH TABLE t USING INDEX ab (a = ?) of 10 rows COVERING"}},
      {"SELECT * FROM t AS x JOIN p ON x.id = p.x LEFT JOIN t ON 1",
       {"SCAN TABLE t AS x rows=10", "SEARCH TABLE p USING PRIMARY KEY PREFIX (x = x.id) of 0 rows",
        "SCAN TABLE t rows=10", "LEFT JOIN"}},
      {"SELECT * FROM p JOIN t AS y ON y.id = p.x RIGHT JOIN t ON t.a = y.a",
       {"SCAN TABLE p rows=0", "SEARCH TABLE t AS y USING PRIMARY KEY (id = p.x) of 10 rows", "SCAN TABLE t rows=10",
        "RIGHT JOIN"}},
      {"WITH c AS (SELECT 1) SELECT * FROM c", {"WITH c AS", "  CONSTANT ROW", "SCAN CTE c"}},
      {"SELECT 1 UNION ALL SELECT 2", {"UNION ALL", "  CONSTANT ROW", "  CONSTANT ROW"}},
      {"INSERT INTO T VALUES (1)", {"INSERT INTO t (1 rows)"}},
      {"INSERT INTO t WITH c AS (SELECT 1) SELECT * FROM c",
       {"INSERT INTO t ... SELECT", "  WITH c AS", "    CONSTANT ROW", "SCAN CTE c"}},
      {"UPDATE t SET a = 1 WHERE id = 7", {"UPDATE SEARCH TABLE t USING PRIMARY KEY (id = 7) of 10 rows"}},
      {"DELETE FROM t", {"DELETE FROM SCAN TABLE t rows=10"}},
      {"DELETE FROM t WHERE id IN (4, 2)", {"DELETE FROM SEARCH TABLE t USING PRIMARY KEY LIST (id IN 2 keys) of 10 rows"}},
      {"DELETE FROM p WHERE x IN (4, 2) OR y = 3", {"DELETE FROM SCAN TABLE p rows=0"}},
      {"UPDATE p SET z = 1 WHERE x IN (4, 2)",
       {"UPDATE SEARCH TABLE p USING PRIMARY KEY PREFIX LIST (x IN 2 keys) of 0 rows"}},
      {"CREATE VIEW MyView AS SELECT 1", {"CREATE VIEW myview"}},
      {"ALTER TABLE MyTab RENAME TO Other", {"ALTER TABLE MyTab RENAME TO Other"}},
  };
  for (const Case& c : cases) {
    auto got = f.explain(c.sql);
    ASSERT_TRUE(got) << c.sql << ": " << got.error().display();
    EXPECT_EQ(*got, c.lines) << c.sql;
  }
}

TEST(Explain, Errors) {
  ExplainFixture f;
  struct Case {
    const char* sql;
    const char* error;
  } cases[] = {
      {"DELETE FROM missing", "table 'missing' not found"},
      {"CREATE TABLE q (x INTEGER PRIMARY KEY)", "unsupported: EXPLAIN for this statement type"},
      {"EXPLAIN EXPLAIN SELECT 1", "unsupported: EXPLAIN EXPLAIN"},
      {"SELECT a FROM t ORDER BY 9", "invalid value: ORDER BY position 9 out of range"},
      {"SELECT * FROM nowhere", "table 'nowhere' not found"},
  };
  for (const Case& c : cases) {
    auto got = f.explain(c.sql);
    ASSERT_FALSE(got) << c.sql;
    EXPECT_EQ(got.error().display(), c.error) << c.sql;
  }
}

}  // namespace
}  // namespace dz::sql
