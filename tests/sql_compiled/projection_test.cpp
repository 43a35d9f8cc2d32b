// Where the compiled roads build only the values a statement reads: the
// last join of a statement whose column references each name one column,
// and a covering index scan whose index enforces the whole WHERE; and the
// SELECT lists the scan roads project by position. Each answer equals the
// general executor's; the counters show which road answered.
#include <random>
#include <string>

#include "sql/select/road_switches.hpp"
#include "sql_compiled/compiled_fixture.hpp"

namespace dz::sql::testing {
namespace {

class ProjectionTest : public UncachedCompiledTest {
 protected:
  // The compiled answer (sorted rows) equals the general one and `expected`
  // when given; returns how far `counter` moved over the compiled run.
  uint64_t check(std::string_view sql, const std::atomic<uint64_t>& counter, const std::string& expected = "") {
    const std::string plain = render(plain_->execute(sql), false);
    const uint64_t before = read(counter);
    EXPECT_EQ(render(compiled_->execute_params(sql, {}), false), plain) << sql;
    if (!expected.empty()) EXPECT_EQ(plain, expected) << sql;
    return read(counter) - before;
  }
};

TEST_F(ProjectionTest, LastJoinBuildsOnlyTheSelectListWhenItsOnIsKeyEqualities) {
  // Grouped joins would otherwise be folded without building joined rows.
  select_road_switches().join_group_fold = false;
  struct FoldOn {
    ~FoldOn() { select_road_switches().join_group_fold = true; }
  } restore;
  exec("CREATE TABLE l (id INTEGER PRIMARY KEY, k INTEGER, t TEXT)");
  exec("CREATE TABLE m (id INTEGER PRIMARY KEY, k INTEGER, t TEXT)");
  exec("CREATE TABLE n (id INTEGER PRIMARY KEY, mk INTEGER, z TEXT)");
  exec("INSERT INTO l VALUES (1, 1, 'a'), (2, NULL, 'b'), (3, 3, 'c')");
  exec("INSERT INTO m VALUES (10, 1, 'x'), (11, 1, 'y'), (12, 7, 'z')");
  exec("INSERT INTO n VALUES (20, 10, 'p'), (21, 12, 'q')");
  const auto& projected = compiled_counters().projected_joins;
  struct Case {
    const char* sql;
    uint64_t projected;
    const char* expected;
  };
  const Case cases[] = {
      // Integer probe: repeated matches, then RIGHT and FULL tails.
      {"SELECT m.t, l.id, m.t FROM l JOIN m ON m.k = l.k", 1, "m.t|l.id|m.t|\n3:x|1:1|3:x|\n3:y|1:1|3:y|\n"},
      {"SELECT l.t, m.id FROM l LEFT JOIN m ON m.k = l.k", 1,
       "l.t|m.id|\n3:a|1:10|\n3:a|1:11|\n3:b|0:|\n3:c|0:|\n"},
      {"SELECT m.id, l.id FROM l RIGHT JOIN m ON m.k = l.k", 1, "m.id|l.id|\n1:10|1:1|\n1:11|1:1|\n1:12|0:|\n"},
      {"SELECT l.id, m.t FROM l FULL JOIN m ON m.k = l.k", 1,
       "l.id|m.t|\n0:|3:z|\n1:1|3:x|\n1:1|3:y|\n1:2|0:|\n1:3|0:|\n"},
      // Keyed join over TEXT keys and over two keys.
      {"SELECT m.id FROM l FULL JOIN m ON m.t = l.t", 1, "m.id|\n0:|\n0:|\n0:|\n1:10|\n1:11|\n1:12|\n"},
      {"SELECT l.id, m.id FROM l JOIN m ON m.k = l.k AND m.t = 'x'", 0, "l.id|m.id|\n1:1|1:10|\n"},
      {"SELECT l.id, m.id FROM l JOIN m ON m.k = l.k AND m.id = l.id + 9", 0, "l.id|m.id|\n1:1|1:10|\n"},
      // No ON at all: every pair.
      {"SELECT m.id, l.t FROM l CROSS JOIN m WHERE l.t = 'b'", 1, "m.id|l.t|\n1:10|3:b|\n1:11|3:b|\n1:12|3:b|\n"},
      // A residual condition on an earlier join leaves the last one free.
      {"SELECT n.z, l.t FROM l JOIN m ON m.k = l.k AND m.id > l.id LEFT JOIN n ON n.mk = m.id", 1,
       "n.z|l.t|\n0:|3:a|\n3:p|3:a|\n"},
      {"SELECT n.z, l.t FROM l JOIN m ON m.k = l.k LEFT JOIN n ON n.mk = m.id AND n.z <> 'p'", 0,
       "n.z|l.t|\n0:|3:a|\n0:|3:a|\n"},
      // The columns other clauses read join the projected ones.
      {"SELECT l.id, m.id FROM l JOIN m ON m.k = l.k WHERE m.id > 10 ORDER BY l.id", 1, "l.id|m.id|\n1:1|1:11|\n"},
      {"SELECT l.id FROM l JOIN m ON m.k = l.k WHERE m.id > 10", 1, "l.id|\n1:1|\n"},
      {"SELECT m.k FROM l JOIN m ON m.k = l.k GROUP BY m.k HAVING count(*) > 1", 1, "m.k|\n1:1|\n"},
      {"SELECT m.k, count(*), max(l.t) FROM l JOIN m ON m.k = l.k WHERE l.id < 5 GROUP BY m.k", 1,
       "m.k|COUNT(*)|MAX(l.t)|\n1:1|1:2|3:a|\n"},
      {"SELECT count(*) FROM l JOIN m ON m.k = l.k", 0, "COUNT(*)|\n1:2|\n"},
      {"SELECT l.id AS a FROM l JOIN m ON m.k = l.k ORDER BY a", 1, "a|\n1:1|\n1:1|\n"},  // an output name
      {"SELECT id FROM l JOIN m ON m.k = l.k", 0, ""},
      {"SELECT l.*, m.id FROM l JOIN m ON m.k = l.k", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.sql, projected, c.expected), c.projected) << c.sql;
  EXPECT_EQ(render(plain_->execute("SELECT id FROM l JOIN m ON m.k = l.k"), false).rfind("error: ", 0), 0u);
}

TEST_F(ProjectionTest, CoveringScanWritesTheSelectListStraightFromTheIndex) {
  exec("CREATE TABLE c (id INTEGER PRIMARY KEY, k INTEGER, g INTEGER, v TEXT)");
  exec("CREATE INDEX c_kg ON c (k, g)");
  exec("INSERT INTO c VALUES (1, 1, 5, 'a'), (2, 2, 5, 'b'), (3, NULL, 5, 'c'), (4, 2, NULL, 'd'), (5, 3, 6, 'e')");
  const auto& direct = compiled_counters().direct_covering_scans;
  const auto& covering = compiled_counters().covering_scans;
  struct Case {
    const char* sql;
    uint64_t direct;
    const char* expected;
  };
  const Case cases[] = {
      {"SELECT g, id, g FROM c WHERE k = 2", 1, "g|id|g|\n0:|1:4|0:|\n1:5|1:2|1:5|\n"},
      {"SELECT id FROM c WHERE k < 3", 1, "id|\n1:1|\n1:2|\n1:4|\n"},  // NULL k is no match
      {"SELECT k, g FROM c WHERE k = 2 AND g < 6", 1, "k|g|\n1:2|1:5|\n"},
      {"SELECT k FROM c WHERE k >= 2 AND k <= 2.5", 1, "k|\n1:2|\n1:2|\n"},
      {"SELECT * FROM c WHERE k = 2", 0, ""},              // v is not in the index
      {"SELECT id FROM c WHERE k = 2 AND id > 2", 0, "id|\n1:4|\n"},  // a filter remains
      {"SELECT id + 1 FROM c WHERE k = 2", 0, ""},
  };
  for (const Case& c : cases) {
    const uint64_t covered_before = read(covering);
    EXPECT_EQ(check(c.sql, direct, c.expected), c.direct) << c.sql;
    if (c.direct == 1) EXPECT_EQ(read(covering), covered_before + 1) << c.sql;
  }
}

// Seeded SELECT lists (ascending with gaps, out of order, repeating columns)
// over a key lookup and an ordered index scan, the two roads that project
// rows by position: each answer equals the general executor's.
TEST_F(ProjectionTest, SelectListsByPositionMatchTheGeneralExecutor) {
  exec("CREATE TABLE p (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL, d TEXT, e INTEGER)");
  exec("CREATE INDEX p_a ON p (a)");
  exec("INSERT INTO p VALUES (1, 1, 'x', 0.5, NULL, 7), (2, 1, 'y', NULL, 'dd', 8), (3, 2, NULL, 2.5, 'd', NULL), "
       "(4, 1, 'z', -1.0, 'q', 9)");
  const char* const columns[] = {"id", "a", "b", "c", "d", "e"};
  std::mt19937_64 rng(2424);
  for (int round = 0; round < 60; ++round) {
    std::string list;
    const size_t width = 1 + rng() % 6;
    const bool ascending = rng() % 2 == 0;
    size_t next = rng() % 3;
    for (size_t i = 0; i < width; ++i) {
      size_t column = rng() % 6;
      if (ascending) {
        if (next >= 6) break;
        column = next;
        next += 1 + rng() % 2;
      }
      list += (list.empty() ? "" : ", ") + std::string(columns[column]);
    }
    const std::string by_key = "SELECT " + list + " FROM p WHERE id = 2";
    const std::string by_index = "SELECT " + list + " FROM p WHERE a = 1 ORDER BY id DESC LIMIT 2";
    EXPECT_EQ(check(by_key, compiled_counters().key_lookups), 1u) << by_key;
    EXPECT_EQ(check(by_index, compiled_counters().planned_scans), 1u) << by_index;
  }
}

}  // namespace
}  // namespace dz::sql::testing
