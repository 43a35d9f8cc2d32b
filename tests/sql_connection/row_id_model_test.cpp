// A row inserted without its INTEGER key takes one more than the largest key
// the table holds in the transaction (1 when it holds none), whatever was
// deleted, rolled back or stored in rows long enough to leave their page:
// random statements checked against an ordered map of the keys.
#include <map>
#include <random>

#include "sql_connection/connection_fixture.hpp"

namespace dz::sql::testing {
namespace {

class RowIdModel : public ConnectionTest {};

TEST_F(RowIdModel, NewKeysFollowTheLargestKeyOfTheTransaction) {
  std::mt19937 rng(20261215);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto c = open();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(run(*c, "CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)"), "ok");
  std::map<int64_t, bool> committed;
  std::map<int64_t, bool> current;
  bool in_txn = false;
  auto key_of = [&]() -> int64_t {
    if (!current.empty() && pick(0, 2) > 0) {
      auto it = current.begin();
      std::advance(it, pick(0, static_cast<int>(current.size()) - 1));
      return it->first;
    }
    return pick(-20, 300);
  };
  for (int step = 0; step < 600; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    if (!in_txn && pick(0, 5) == 0) {
      ASSERT_EQ(run(*c, "BEGIN"), "ok");
      in_txn = true;
    }
    const int op = pick(0, 9);
    if (op <= 4) {
      // Long bodies go to overflow pages.
      const std::string body(pick(0, 5) == 0 ? 9000 : 8, 'b');
      auto r = c->query("INSERT INTO t (body) VALUES ($1) RETURNING id", std::vector<Value>{Value::text(body)});
      ASSERT_TRUE(r) << r.error().display();
      ASSERT_EQ(r->rows.size(), 1u);
      const int64_t expected = current.empty() ? 1 : current.rbegin()->first + 1;
      ASSERT_EQ(r->rows[0][0].as_integer(), expected);
      current[expected] = true;
    } else if (op == 5) {
      const int64_t k = key_of();
      if (current.contains(k)) continue;
      ASSERT_EQ(run(*c, "INSERT INTO t VALUES (" + std::to_string(k) + ", 'e')"), "ok");
      current[k] = true;
    } else if (op == 6) {
      const int64_t k = key_of();
      ASSERT_EQ(run(*c, "DELETE FROM t WHERE id = " + std::to_string(k)), "ok");
      current.erase(k);
    } else if (op == 7) {
      // A tail goes: the largest key moves down.
      const int64_t k = key_of();
      ASSERT_EQ(run(*c, "DELETE FROM t WHERE id >= " + std::to_string(k)), "ok");
      current.erase(current.lower_bound(k), current.end());
    } else if (in_txn) {
      const bool commit = pick(0, 2) > 0;
      ASSERT_EQ(run(*c, commit ? "COMMIT" : "ROLLBACK"), "ok");
      if (!commit) current = committed;
      in_txn = false;
    }
    if (!in_txn) committed = current;
  }
  if (in_txn) {
    ASSERT_EQ(run(*c, "COMMIT"), "ok");
  }
  auto ids = c->query("SELECT id FROM t ORDER BY id", {});
  ASSERT_TRUE(ids);
  std::vector<int64_t> stored;
  for (const Row& row : ids->rows) stored.push_back(row[0].as_integer());
  std::vector<int64_t> expected;
  for (const auto& [k, _] : current) expected.push_back(k);
  EXPECT_EQ(stored, expected);
}

}  // namespace
}  // namespace dz::sql::testing
