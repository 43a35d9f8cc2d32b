// A pooled connection keeps its compiled statements across operations,
// region creation included, for exactly as long as the schema they were
// compiled against stands. Each case warms a statement on the engine's idle
// connection, changes the database (rows, a region, or a table's shape, on
// another connection or this one, committed, rolled back or reopened), and
// runs the statement again on the same pooled connection: its rows must be
// those a freshly opened connection reads, and it compiles again exactly
// when the schema changed. A stale compiled form of `SELECT *` would still
// give the old columns.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mem/engine/engine_connection.hpp"
#include "mem_fixture.hpp"
#include "sql/compiled/counters.hpp"

namespace dz::mem::testing {
namespace {

using M = EmbeddingMetric;

uint64_t compiles() { return sql::compiled_counters().compiles.load(); }

class PooledStatementReuse : public MemEngineTest {
 protected:
  EngineConnection pooled() {
    auto c = e_->connect();
    EXPECT_TRUE(c) << outcome(c);
    return std::move(*c);
  }
};

enum class Where { Other, Pooled, RolledBack, Reopened };

struct Case {
  const char* name;
  std::string change;  // statements separated by ';', `T` the case's table
  Where where;
  bool schema_changes;
  std::function<void(MemoryEngine&)> engine_change = nullptr;  // besides `change`
};

std::string with_table(std::string text, const std::string& table) {
  for (size_t at = text.find('T'); at != std::string::npos; at = text.find('T', at + table.size())) {
    text.replace(at, 1, table);
  }
  return text;
}

TEST_F(PooledStatementReuse, StatementsRecompileExactlyWhenTheSchemaChanged) {
  ASSERT_TRUE(e_->create_region("r", E(8, M::Cosine, "m1")));
  const std::vector<Case> cases = {
      {"rows from another connection", "insert into T values (3, 'z')", Where::Other, false},
      {"a region over an existing atom table", "", Where::Other, false,
       [](MemoryEngine& e) { ASSERT_TRUE(e.create_region("same_table", E(8, M::Cosine, "m1"))); }},
      {"a region described", "", Where::Other, false,
       [](MemoryEngine& e) { ASSERT_TRUE(e.region("r")); }},
      {"a region attached again", "", Where::Other, false,
       [](MemoryEngine& e) {
         ASSERT_TRUE(e.attach_existing_region("r", E(8, M::Cosine, "m1"), e.database()->cancel_token(), false));
       }},
      {"a region relabelled", "", Where::Other, false,
       [](MemoryEngine& e) { ASSERT_TRUE(e.reclassify_region("r", "m2")); }},
      {"a region made and dropped over an existing atom table", "", Where::Other, false,
       [](MemoryEngine& e) {
         ASSERT_TRUE(e.create_region("gone", E(8, M::Cosine, "m1")));
         ASSERT_TRUE(e.drop_region("gone"));
       }},
      {"a region with a new atom table", "", Where::Other, true,
       [](MemoryEngine& e) { ASSERT_TRUE(e.create_region("new_table", E(16, M::Cosine, "m1"))); }},
      {"a column added by another connection", "alter table T add column c integer default 7", Where::Other, true},
      {"a column added by this connection", "alter table T add column c integer default 7", Where::Pooled, true},
      {"the table made again with its columns swapped",
       "drop table T; create table T (b text, a integer primary key); insert into T values ('v', 2)", Where::Other,
       true},
      {"an index made, then dropped", "create index Ti on T (b); drop index Ti", Where::Other, true},
      {"a column added and rolled back", "alter table T add column c integer default 7", Where::RolledBack, true},
      {"a column added before a reopen", "alter table T add column c integer default 7", Where::Reopened, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = "s" + std::to_string(n++);
    const std::string query = "SELECT * FROM " + table + " WHERE a = 2";
    ASSERT_EQ(run(with_table("create table T (a integer primary key, b text)", table)), "ok");
    ASSERT_EQ(run(with_table("insert into T values (1, 'x'), (2, 'y')", table)), "ok");

    sql::Connection* warmed = nullptr;
    {
      EngineConnection p = pooled();
      warmed = p.get();
      ASSERT_EQ(rows_on(*p, query), "2|y");
      ASSERT_EQ(rows_on(*p, query), "2|y");
    }
    std::vector<std::string> statements;
    for (size_t from = 0; from < c.change.size();) {
      size_t end = c.change.find("; ", from);
      if (end == std::string::npos) end = c.change.size();
      statements.push_back(with_table(c.change.substr(from, end - from), table));
      from = end + 2;
    }
    if (c.where == Where::Other || c.where == Where::Reopened) {
      for (const std::string& s : statements) ASSERT_EQ(run(s), "ok") << s;
    } else {
      EngineConnection p = pooled();
      ASSERT_EQ(p.get(), warmed);
      const bool rollback = c.where == Where::RolledBack;
      if (rollback) {
        ASSERT_TRUE(p->execute("BEGIN"));
      }
      for (const std::string& s : statements) ASSERT_TRUE(p->execute(s)) << s;
      if (rollback) {
        ASSERT_EQ(rows_on(*p, query), "2|y|7");
        ASSERT_TRUE(p->execute("ROLLBACK"));
      }
    }
    if (c.engine_change) c.engine_change(*e_);
    if (c.where == Where::Reopened) {
      e_.reset();
      reopen();
      e_ = engine();
      ASSERT_NE(e_, nullptr);
    }

    const std::string cold = rows(query);
    EngineConnection p = pooled();
    if (c.where != Where::Reopened) ASSERT_EQ(p.get(), warmed);
    const uint64_t before = compiles();
    EXPECT_EQ(rows_on(*p, query), cold);
    const uint64_t compiled = compiles() - before;
    EXPECT_EQ(compiled, c.schema_changes ? 1u : 0u);
  }
}

}  // namespace
}  // namespace dz::mem::testing
