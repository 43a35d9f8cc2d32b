// The tree descriptors a compiled statement keeps from commit to commit: a
// commit that leaves a table alone lets the statement read it through the
// descriptor it kept, and every other commit (rows written to it, the table
// dropped and made again) must send it back to the catalog. Seeded commits
// touch one table, the other, both or neither; after each, point reads,
// index scans and whole-table reads of both tables answer as on the
// connection that never compiles.
#include <random>

#include "sql_compiled/compiled_fixture.hpp"

namespace dz::sql::testing {
namespace {

class TreeMemoTest : public UncachedCompiledTest {};

TEST_F(TreeMemoTest, KeptDescriptorsFollowEveryCommitThatChangesTheirTable) {
  const char* const kTables[] = {"a", "b"};
  auto create = [&](const char* t) {
    exec(std::string("CREATE TABLE ") + t + " (id INTEGER PRIMARY KEY, k INTEGER, s TEXT)");
    exec(std::string("CREATE INDEX ") + t + "_k ON " + t + " (k, id)");
  };
  for (const char* t : kTables) create(t);
  std::mt19937_64 rng(21);
  int64_t next_id = 1;
  auto write = [&](const char* t) {
    switch (rng() % 3) {
      case 0: {
        const Value p[] = {Value::integer(next_id++), Value::integer(static_cast<int64_t>(rng() % 4)),
                           Value::text("r" + std::to_string(rng() % 100))};
        ASSERT_TRUE(plain_->execute_params(std::string("INSERT INTO ") + t + " VALUES ($1, $2, $3)", p));
        break;
      }
      case 1: {
        const Value p[] = {Value::integer(static_cast<int64_t>(rng() % 4))};
        ASSERT_TRUE(plain_->execute_params(std::string("DELETE FROM ") + t + " WHERE k = $1 AND id % 2 = 0", p));
        break;
      }
      default: {
        const Value p[] = {Value::integer(static_cast<int64_t>(rng() % 4))};
        ASSERT_TRUE(plain_->execute_params(std::string("UPDATE ") + t + " SET k = k + 1 WHERE k = $1", p));
        break;
      }
    }
  };
  for (int round = 0; round < 120; ++round) {
    switch (rng() % 6) {
      case 0: ASSERT_NO_FATAL_FAILURE(write("a")); break;
      case 1: ASSERT_NO_FATAL_FAILURE(write("b")); break;
      case 2:
        exec("BEGIN");
        ASSERT_NO_FATAL_FAILURE(write("a"));
        ASSERT_NO_FATAL_FAILURE(write("b"));
        exec("COMMIT");
        break;
      case 3:
        exec("CREATE TABLE IF NOT EXISTS c (id INTEGER PRIMARY KEY)");
        exec("INSERT INTO c VALUES (" + std::to_string(next_id++) + ")");
        break;
      case 4:
        if (round % 5 == 0) {
          const char* t = kTables[rng() % 2];
          exec(std::string("DROP TABLE ") + t);
          create(t);
        }
        break;
      default: break;  // no commit: the kept descriptors answer as they are
    }
    for (const char* t : kTables) {
      const std::string table(t);
      const Value id[] = {Value::integer(static_cast<int64_t>(rng() % static_cast<uint64_t>(next_id + 1)))};
      const Value k[] = {Value::integer(static_cast<int64_t>(rng() % 5))};
      const std::pair<std::string, std::span<const Value>> reads[] = {
          {"SELECT id, k, s FROM " + table + " WHERE id = $1", id},
          {"SELECT id, s FROM " + table + " WHERE k = $1 ORDER BY id DESC LIMIT 3", k},
          {"SELECT id, k, s FROM " + table + " ORDER BY id", {}},
      };
      for (const auto& [sql, params] : reads) {
        const std::string want = render(plain_->execute_params(sql, params), true);
        EXPECT_EQ(render(compiled_->execute_params(sql, params), true), want) << sql << " round " << round;
      }
    }
  }
}

// Between two runs of one compiled read: a transaction of the compiled
// connection itself (its uncommitted rows read inside it, gone after its
// rollback), another connection's rolled-back write, and a committed one.
TEST_F(TreeMemoTest, KeptDescriptorsIgnoreRolledBackWritesAndSeeCommittedOnes) {
  exec("CREATE TABLE a (id INTEGER PRIMARY KEY, s TEXT)");
  exec("INSERT INTO a VALUES (1, 'one')");
  const std::string read = "SELECT id, s FROM a ORDER BY id DESC LIMIT 2";
  auto expect_same = [&](const char* step) {
    EXPECT_EQ(render(compiled_->execute(read), true), render(plain_->execute(read), true)) << step;
  };
  expect_same("first");
  auto on_compiled = [&](std::string_view sql) { ASSERT_TRUE(compiled_->execute(sql)) << sql; };
  on_compiled("BEGIN");
  on_compiled("INSERT INTO a VALUES (2, 'two')");
  EXPECT_EQ(render(compiled_->execute(read), true), "id|s|\n1:2|3:two|\n1:1|3:one|\n");
  on_compiled("ROLLBACK");
  expect_same("after the compiled connection's rollback");
  exec("BEGIN");
  exec("INSERT INTO a VALUES (3, 'three')");
  exec("ROLLBACK");
  expect_same("after another connection's rollback");
  exec("INSERT INTO a VALUES (4, 'four')");
  expect_same("after a commit");
  EXPECT_EQ(render(compiled_->execute(read), true), "id|s|\n1:4|3:four|\n1:1|3:one|\n");
}

}  // namespace
}  // namespace dz::sql::testing
