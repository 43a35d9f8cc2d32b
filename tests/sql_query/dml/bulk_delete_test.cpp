// Many-row DELETEs over a table with an index of every kind, side by side
// with the same DELETEs on a twin table that an (empty) referencing table
// keeps on the row-by-row road: the counts, the RETURNING rows in their
// order, the rows left and every index tree must come out equal, and each
// index must still equal what an index build makes from the rows. Columns
// added after the rows (a DEFAULT the old rows lack, a VIRTUAL column) are
// read by an index and its predicate too.
#include <random>

#include "dml_fixture.hpp"
#include "sql/write/target_rows.hpp"

namespace dz::sql::dml_testing {
namespace {

const std::vector<std::string> kWords = {"apple", "pear", "plum", "fig", "the", "Apple", "quince", "kiwi"};
const std::vector<std::string> kIndexes = {"d_a",   "d_u",   "d_ab",  "d_part", "d_lower",
                                           "d_fts", "d_gin", "d_ann", "d_g"};

void create(DmlDb& db, bool referenced) {
  db.ok("CREATE TABLE d (id INTEGER PRIMARY KEY, name TEXT, a INTEGER, b INTEGER, u INTEGER, body TEXT, j JSONB, "
        "vec VECTOR(3))");
  db.ok("CREATE INDEX d_a ON d (a)");
  db.ok("CREATE UNIQUE INDEX d_u ON d (u)");
  db.ok("CREATE INDEX d_ab ON d (a, b)");
  db.ok("CREATE INDEX d_part ON d (b) WHERE a > 4");
  db.ok("CREATE INDEX d_lower ON d (lower(name))");
  db.ok("CREATE INDEX d_fts ON d USING fts (body)");
  db.ok("CREATE INDEX d_gin ON d USING gin (j)");
  db.ok("CREATE INDEX d_ann ON d USING ann (vec)");
  if (referenced) db.ok("CREATE TABLE c (pid INTEGER REFERENCES d (id))");
}

// After the rows: cells the stored rows lack, read through their DEFAULT
// and a VIRTUAL column, in an index key and a predicate.
void add_late_columns(DmlDb& db) {
  db.ok("ALTER TABLE d ADD COLUMN extra TEXT DEFAULT 'x'");
  db.ok("ALTER TABLE d ADD COLUMN g INTEGER GENERATED ALWAYS AS (a * 10 + b) VIRTUAL");
  db.ok("CREATE INDEX d_g ON d (g) WHERE extra = 'x'");
}

template <class R>
std::string words(R& rng) {
  if (rng() % 7 == 0) return "NULL";
  std::string t;
  for (int i = 0, n = 1 + static_cast<int>(rng() % 5); i < n; ++i) t += (i ? " " : "") + kWords[rng() % kWords.size()];
  return "'" + t + "'";
}

// Rows 0..n-1; u is unique where set, a and b small, payloads of a few keys.
template <class R>
std::vector<std::string> seeded_inserts(R& rng, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    const std::string u = rng() % 9 == 0 ? "NULL" : std::to_string(i * 3);
    const std::string j = rng() % 6 == 0 ? "NULL"
                                         : "'{\"k\": " + std::to_string(rng() % 5) + ", \"t\": [" +
                                               std::to_string(rng() % 3) + ", \"" + kWords[rng() % 4] + "\"]}'::jsonb";
    out.push_back("INSERT INTO d VALUES (" + std::to_string(i) + ", " + words(rng) + ", " + std::to_string(rng() % 10) +
                  ", " + std::to_string(rng() % 10) + ", " + u + ", " + words(rng) + ", " + j + ", $1)");
  }
  return out;
}

template <class R>
std::string seeded_delete(R& rng) {
  const std::string v = std::to_string(rng() % 10);
  const std::string k = std::to_string(rng() % 2500);
  switch (rng() % 8) {
    case 0: return "DELETE FROM d WHERE a = " + v + " RETURNING id, name, u";
    case 1: return "DELETE FROM d WHERE b < " + v + " AND a > 2";
    case 2: return "DELETE FROM d WHERE id BETWEEN " + k + " AND " + k + " + 300 RETURNING *";
    case 3: return "DELETE FROM d WHERE id % 7 = " + std::to_string(rng() % 7) + " RETURNING id";
    case 4: return "DELETE FROM d WHERE j @> '{\"k\": " + std::to_string(rng() % 5) + "}'::jsonb RETURNING id, j";
    case 5: return "DELETE FROM d WHERE name LIKE '%pear%' AND g < " + std::to_string(rng() % 100) + " RETURNING g, id";
    case 6: return "DELETE FROM d WHERE extra = 'x' AND b = " + v + " RETURNING lower(name), id + 1";
    default: return "DELETE FROM d WHERE u > " + std::to_string(rng() % 7500) + " AND b = " + v;
  }
}

std::string outcome(const Result<ExecutionResult, SqlError>& r) {
  if (!r) return "error: " + r.error().display();
  if (!r->is_query()) return r->is_rows_affected() ? std::to_string(r->affected()) + " rows" : "no result";
  std::string out;
  for (const Row& row : r->query().rows) out += line(row) + "\n";
  return out;
}

TEST(BulkDeleteTest, ManyRowDeletesMatchTheRowByRowRoad) {
  const uint32_t seed = 20261216;
  std::mt19937 rng(seed);
  DmlDb batched;
  DmlDb single;
  create(batched, false);
  create(single, true);
  const float vec[3] = {1.0f, 0.0f, 2.0f};
  for (const std::string& sql : seeded_inserts(rng, 2500)) {
    ASSERT_TRUE(batched.run(sql, {Value::vector(vec)})) << sql;
    ASSERT_TRUE(single.run(sql, {Value::vector(vec)})) << sql;
  }
  batched.commit();
  single.commit();
  add_late_columns(batched);
  add_late_columns(single);
  for (int step = 0; step < 16; ++step) {
    const std::string sql = seeded_delete(rng);
    const std::string a = outcome(batched.run(sql));
    const std::string b = outcome(single.run(sql));
    ASSERT_EQ(a, b) << "seed " << seed << " step " << step << ": " << sql;
    ASSERT_TRUE(batched.indexes_match_rows("d")) << "seed " << seed << " step " << step << ": " << sql;
    ASSERT_EQ(batched.tree("d"), single.tree("d")) << "step " << step << ": " << sql;
    for (const std::string& index : kIndexes) {
      const std::string tree = "__idx_d_" + index;
      ASSERT_EQ(batched.tree(tree), single.tree(tree)) << tree << " after step " << step << ": " << sql;
    }
    // Half the steps commit, half read their own uncommitted deletes next.
    if (step % 2 == 0) {
      batched.commit();
      single.commit();
    }
  }
  EXPECT_EQ(batched.query("SELECT count(*) FROM d"), single.query("SELECT count(*) FROM d"));
  EXPECT_NE(batched.query("SELECT count(*) FROM d"), Lines{"0"}) << "the seeded deletes emptied the table";
}

// A batched DELETE reads of each row the columns its index entries, WHERE
// and RETURNING need: here the key, a and b of 100 rows, never the text,
// the payload or the vector.
TEST(BulkDeleteTest, BatchedDeleteDecodesOnlyTheColumnsItNeeds) {
  DmlDb db;
  db.ok("CREATE TABLE w (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, body TEXT, j JSONB, vec VECTOR(3))");
  db.ok("CREATE INDEX w_a ON w (a)");
  db.ok("CREATE INDEX w_ann ON w USING ann (vec)");
  const float vec[3] = {1.0f, 0.0f, 2.0f};
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(db.run("INSERT INTO w VALUES (" + n + ", " + std::to_string(i % 100) + ", " + n + ", 'text of row " + n +
                           "', '{\"k\": " + n + "}'::jsonb, $1)",
                       {Value::vector(vec)}));
  }
  db.commit();
  const uint64_t before = target_columns_decoded_for_testing();
  ASSERT_TRUE(db.run("DELETE FROM w WHERE a < 50 AND b >= 0 RETURNING id"));
  EXPECT_LE(target_columns_decoded_for_testing() - before, 100u * 3);
  EXPECT_EQ(db.query_in_write("SELECT count(*) FROM w"), Lines{"100"});
  EXPECT_TRUE(db.indexes_match_rows("w"));
}

}  // namespace
}  // namespace dz::sql::dml_testing
