// Random UPDATE and DELETE mixes (key moves included) over a table with one
// index of every kind: after each statement every index tree must equal what
// the index build makes from the rows, and the index paths of a query must
// find what a full scan finds.
#include <random>

#include "dml_fixture.hpp"

namespace dz::sql::dml_testing {
namespace {

const std::vector<std::string> kWords = {"apple", "pear", "plum", "fig", "the", "Apple"};

template <class R>
std::string pick(R& rng, const std::vector<std::string>& from) {
  return from[rng() % from.size()];
}

template <class R>
std::string text_value(R& rng) {
  if (rng() % 6 == 0) return "NULL";
  std::string t;
  for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i) t += (i ? " " : "") + pick(rng, kWords);
  return "'" + t + "'";
}

template <class R>
std::string json_value(R& rng) {
  if (rng() % 5 == 0) return "NULL";
  return "'{\"k\": " + std::to_string(rng() % 3) + ", \"t\": [" + std::to_string(rng() % 2) + "]}'::jsonb";
}

// Vectors come in as the statement's $1.
template <class R>
Value vector_value(R& rng) {
  const float v[3] = {static_cast<float>(rng() % 3), 1.0f, static_cast<float>(rng() % 2)};
  return Value::vector(v);
}

template <class R>
std::string statement(R& rng) {
  // Every statement binds $1 (a vector), used or not.
  const std::string k = std::to_string(rng() % 40);
  const std::string v = std::to_string(rng() % 8);
  switch (rng() % 12) {
    case 0: return "UPDATE d SET a = " + v + " WHERE id = " + k;
    case 1: return "UPDATE d SET u = " + std::to_string(rng() % 60) + " WHERE id = " + k;
    case 2: return "UPDATE d SET id = id + " + std::to_string(1 + rng() % 5) + " WHERE id = " + k;
    case 3: return "UPDATE d SET id = id + 100 WHERE a = " + v;
    case 4: return "UPDATE d SET name = " + text_value(rng) + ", body = " + text_value(rng) + " WHERE a = " + v;
    case 5: return "UPDATE d SET j = " + json_value(rng) + ", vec = $1 WHERE id < " + k;
    case 6: return "UPDATE d SET b = b + 1 WHERE a < " + v;
    case 7: return "UPDATE d SET a = a + 3, b = " + v + " WHERE b > " + v;
    case 8: return "UPDATE d SET name = upper(name) WHERE id > " + k;
    case 9: return "DELETE FROM d WHERE a = " + v;
    case 10: return "DELETE FROM d WHERE id = " + k;
    default:
      return "INSERT INTO d VALUES (" + std::to_string(200 + rng() % 400) + ", " + text_value(rng) + ", " + v + ", " +
             std::to_string(rng() % 8) + ", " + std::to_string(1000 + rng() % 1000) + ", " + text_value(rng) + ", " +
             json_value(rng) + ", $1)";
  }
}

TEST(IndexModelTest, EveryIndexFollowsRandomUpdatesAndDeletes) {
  const uint32_t seed = 20261214;
  std::mt19937 rng(seed);
  DmlDb db;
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
  for (int i = 0; i < 40; ++i) {
    const std::string sql = "INSERT INTO d VALUES (" + std::to_string(i) + ", " + text_value(rng) + ", " +
                            std::to_string(rng() % 8) + ", " + std::to_string(rng() % 8) + ", " + std::to_string(i) +
                            ", " + text_value(rng) + ", " + json_value(rng) + ", $1)";
    auto inserted = db.run(sql, {vector_value(rng)});
    ASSERT_TRUE(inserted) << inserted.error().display();
  }
  db.commit();
  int applied = 0;
  for (int step = 0; step < 160; ++step) {
    const std::string sql = statement(rng);
    auto r = db.run(sql, {vector_value(rng)});
    if (!r) {
      // Collisions of the random keys are expected; the statement is undone.
      const std::string e = r.error().display();
      ASSERT_TRUE(e == "duplicate primary key" || e == "unique constraint violated on index 'd_u'")
          << "seed " << seed << " step " << step << ": " << sql << ": " << e;
      db.rollback();
      continue;
    }
    ++applied;
    ASSERT_TRUE(db.indexes_match_rows("d")) << "seed " << seed << " step " << step << ": " << sql;
    db.commit();
    if (step % 8 != 0) continue;
    const std::string v = std::to_string(rng() % 8);
    EXPECT_EQ(db.query("SELECT id FROM d WHERE a = " + v + " ORDER BY id"),
              db.query("SELECT id FROM d WHERE a + 0 = " + v + " ORDER BY id"))
        << "seed " << seed << " step " << step;
    const std::string w = pick(rng, {"apple", "pear", "plum", "fig"});
    EXPECT_EQ(db.query("SELECT id FROM d WHERE body @@ to_tsquery('" + w + "') ORDER BY id"),
              db.query("SELECT id FROM d WHERE coalesce(body @@ to_tsquery('" + w + "'), false) OR id < 0 ORDER BY id"))
        << "seed " << seed << " step " << step;
    EXPECT_EQ(db.query("SELECT id FROM d WHERE lower(name) = 'apple pear' ORDER BY id"),
              db.query("SELECT id FROM d WHERE lower(name) || '' = 'apple pear' ORDER BY id"))
        << "seed " << seed << " step " << step;
  }
  EXPECT_GT(applied, 80) << "seed " << seed;
  EXPECT_TRUE(db.tree("__idx_d_d_ann").empty());
}

}  // namespace
}  // namespace dz::sql::dml_testing
