// A new row that collides on one of its unique indexes is taken back whole
// (its row and the entries the indexes before that one got, postings
// included) while its statement goes on: random multi-row INSERT ... ON
// CONFLICT DO NOTHING over a table whose unique indexes sit first, in the
// middle and last among plain and full-text ones, with NULLs that never
// collide, leave SQLite's rows and index trees equal to what an index build
// makes from those rows.
#include <fmt/format.h>

#include <random>

#include "dml_fixture.hpp"
#include "sqlite_lines.hpp"

namespace dz::sql::dml_testing {
namespace {

TEST(InsertCollisionUndo, CollidingRowsLeaveNoEntryBehind) {
  const uint32_t seed = 20261217;
  std::mt19937 rng(seed);
  DmlDb db;
  Sqlite lite;
  const char* const table = "CREATE TABLE u (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c INTEGER, t TEXT)";
  db.ok(table);
  lite.exec(table);
  // Plain, unique, full-text, unique: a collision on `c` takes back the
  // entries of all three before it; one on `b`, those of `u_a`.
  for (const char* index : {"CREATE INDEX u_a ON u (a)", "CREATE UNIQUE INDEX u_b ON u (b)"}) {
    db.ok(index);
    lite.exec(index);
  }
  db.ok("CREATE INDEX u_t ON u USING fts (t)");
  db.ok("CREATE UNIQUE INDEX u_c ON u (c)");
  lite.exec("CREATE UNIQUE INDEX u_c ON u (c)");
  static const char* const words[] = {"red", "green", "blue", "red green"};
  auto maybe = [&](int range) { return rng() % 5 == 0 ? std::string("NULL") : std::to_string(rng() % range); };
  size_t kept = 0;
  for (int step = 0; step < 60; ++step) {
    std::string values;
    for (int r = 0, n = 1 + static_cast<int>(rng() % 6); r < n; ++r) {
      values += fmt::format("{}({}, {}, {}, {}, '{}')", r ? ", " : "", rng() % 120, rng() % 5, maybe(90), maybe(90),
                            words[rng() % std::size(words)]);
    }
    const std::string sql = "INSERT INTO u VALUES " + values + " ON CONFLICT DO NOTHING";
    SCOPED_TRACE(fmt::format("seed {} step {}: {}", seed, step, sql));
    db.ok(sql);
    lite.exec(sql);
    ASSERT_TRUE(db.indexes_match_rows("u"));
    db.commit();
    const std::string all = "SELECT id, a, b, c FROM u ORDER BY id";
    const Lines rows = db.query(all);
    ASSERT_EQ(rows, lite.rows(all));
    kept = rows.size();
  }
  // Most statements both kept rows and dropped some.
  EXPECT_GT(kept, 40u);
  EXPECT_LT(kept, 120u);
}

}  // namespace
}  // namespace dz::sql::dml_testing
