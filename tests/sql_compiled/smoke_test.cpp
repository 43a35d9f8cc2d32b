#include "sql_compiled/compiled_fixture.hpp"

namespace dz::sql::testing {
namespace {

TEST_F(CompiledTest, Smoke) {
  exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  exec("INSERT INTO t VALUES (1, 'a'), (2, 'b')");
  auto& c = compiled_counters();
  const uint64_t lookups = read(c.key_lookups);
  for (int i = 0; i < 3; ++i) {
    std::vector<Value> p{Value::integer(1)};
    auto a = compiled_->execute_params("SELECT v FROM t WHERE id = $1", p);
    auto b = plain_->execute_params("SELECT v FROM t WHERE id = $1", p);
    EXPECT_EQ(render(a, false), render(b, false));
  }
  EXPECT_GT(read(c.key_lookups), lookups);
}

}  // namespace
}  // namespace dz::sql::testing
