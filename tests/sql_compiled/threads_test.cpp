// One compiled SELECT shared by eight threads, each on its own snapshot,
// while a writer commits: every answer equals the general executor's on
// the same snapshot, whichever thread filled or replaced the shared caches.
#include <cstdlib>
#include <thread>

#include "sql/compiled/compile_statement.hpp"
#include "sql/eval/session.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/select/query_entry.hpp"
#include "sql/select/shared_rows.hpp"
#include "sql_compiled/compiled_fixture.hpp"

namespace dz::sql::testing {
namespace {

class SnapshotRoads final : public GeneralExecutor {
 public:
  explicit SnapshotRoads(const Schema& schema) : schema_(schema) {}
  Result<ExecutionResult, SqlError> run_select_readonly(txn::ReadTxn& snapshot, const SelectQuery& query) override {
    return execute_read_query(snapshot, schema_, query, CteMap{});
  }
  Result<ExecutionResult, SqlError> run_select(txn::ReadTxn& snapshot, const SelectStmt& stmt) override {
    const CteMap none;
    return execute_select(SelectContext<txn::ReadTxn>{snapshot, schema_, none, nullptr}, stmt);
  }
  Result<ExecutionResult, SqlError> run_with_ctes(txn::WriteTxn&, const SelectQuery&) override {
    return fail(SqlError::unsupported("no write transaction here"));
  }
  Result<ExecutionResult, SqlError> run_general_write(txn::WriteTxn&, const Statement&) override {
    return fail(SqlError::unsupported("no write transaction here"));
  }
  const Schema& schema() const override { return schema_; }
  // Only writes ask for it, and these threads only read.
  Schema& write_schema() override { std::abort(); }

 private:
  const Schema& schema_;
};

TEST_F(CompiledTest, EightThreadsShareOneCompiledSelect) {
  exec("CREATE TABLE o (id INTEGER PRIMARY KEY, cid INTEGER, amount INTEGER)");
  exec("CREATE TABLE c (id INTEGER PRIMARY KEY, region TEXT)");
  exec("INSERT INTO c VALUES (1, 'n'), (2, 's'), (3, 'n')");
  exec("INSERT INTO o VALUES (1, 1, 10), (2, 2, 20), (3, 3, 30), (4, 9, 40)");
  ASSERT_TRUE(compiled_->refresh_schema());
  const Schema& schema = compiled_->schema();
  const char* texts[] = {
      "SELECT c.region, count(*), sum(o.amount) FROM o JOIN c ON o.cid = c.id GROUP BY c.region",
      "SELECT o.id, c.region FROM o LEFT JOIN c ON o.cid = c.id WHERE o.id = $1",
      "SELECT cid FROM o UNION SELECT id FROM c",
      "SELECT amount FROM o WHERE amount > $1",
      "SELECT id FROM o WHERE id = $1",
  };
  int next_id = 100;
  for (const char* text : texts) {
    auto parsed = parse_sql(text, false);
    ASSERT_TRUE(parsed);
    const Statement stmt = std::move(*parsed);
    auto compiled = compile_statement(schema, stmt, CompileSwitches{});
    ASSERT_NE(compiled, nullptr) << text;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      for (int i = 0; i < 40 && !stop.load(); ++i) {
        const std::string id = std::to_string(next_id++);
        auto r = plain_->execute("INSERT INTO o VALUES (" + id + ", " + std::to_string(i % 4) + ", " + id + ")");
        EXPECT_TRUE(r) << r.error().display();
      }
    });
    std::vector<std::thread> readers;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 8; ++t) {
      readers.emplace_back([&, t] {
        const std::vector<Value> params{Value::integer(t % 3 + 1)};
        const bool uses_params = std::string_view(text).find('$') != std::string_view::npos;
        const std::span<const Value> given = uses_params ? std::span<const Value>(params) : std::span<const Value>();
        set_thread_parameters(std::vector<Value>(given.begin(), given.end()));
        SnapshotRoads roads(schema);
        for (int i = 0; i < 25; ++i) {
          txn::ReadTxn snapshot = db_->begin_read();
          auto got = compiled->execute(roads, stmt, given, CompiledTxn(&snapshot));
          auto want = execute_read_query(snapshot, schema, std::get<SelectQuery>(stmt.v), CteMap{});
          if (render(got, false) != render(want, false)) mismatches.fetch_add(1);
        }
        set_thread_parameters({});
      });
    }
    for (auto& r : readers) r.join();
    stop.store(true);
    writer.join();
    EXPECT_EQ(mismatches.load(), 0) << text;
  }
}

}  // namespace
}  // namespace dz::sql::testing
