// A SELECT inside a write transaction that has changed nothing yet reads
// the newest commit, which is the transaction's own state: its compiled
// plan answers there. Once the transaction holds a change, the write-side
// executor answers, and sees the change.
#include "sql_compiled/compiled_fixture.hpp"

namespace dz::sql::testing {
namespace {

class UnwrittenWriteSelectTest : public UncachedCompiledTest {};

TEST_F(UnwrittenWriteSelectTest, CompiledUntilTheFirstChange) {
  exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  exec("INSERT INTO t VALUES (1, 'a'), (2, 'b')");
  const auto& lookups = compiled_counters().key_lookups;
  const char* point = "SELECT id, v FROM t WHERE id = $1";
  const std::vector<Value> one{Value::integer(1)};
  auto lookups_over = [&](std::string_view expected) {
    const uint64_t before = read(lookups);
    EXPECT_EQ(render(compiled_->execute_params(point, one), true), expected);
    return read(lookups) - before;
  };
  ASSERT_TRUE(compiled_->execute("BEGIN"));
  EXPECT_EQ(lookups_over("id|v|\n1:1|3:a|\n"), 1u);
  ASSERT_TRUE(compiled_->execute("UPDATE t SET v = 'z' WHERE id = 1"));
  EXPECT_EQ(lookups_over("id|v|\n1:1|3:z|\n"), 0u);
  ASSERT_TRUE(compiled_->execute("ROLLBACK"));
  // A statement that fails inside the transaction leaves it unchanged.
  ASSERT_TRUE(compiled_->execute("BEGIN"));
  EXPECT_FALSE(compiled_->execute("INSERT INTO t VALUES (2, 'dup')"));
  EXPECT_EQ(render(compiled_->execute_params(point, one), true), "id|v|\n1:1|3:a|\n");
  ASSERT_TRUE(compiled_->execute("COMMIT"));
  EXPECT_EQ(lookups_over("id|v|\n1:1|3:a|\n"), 1u);
}

}  // namespace
}  // namespace dz::sql::testing
