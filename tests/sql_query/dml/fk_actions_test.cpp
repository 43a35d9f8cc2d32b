// Referential actions and row order through the per-row mutation: the
// order in which cascaded rows, their triggers and RETURNING pairs happen,
// BEFORE triggers that delete later targets or touch the current row, the
// backing-index rule, deep cascade chains, and the direct delete paths
// against the general one.
#include <random>

#include "dml_fixture.hpp"
#include "sql/write/referential_actions.hpp"

namespace dz::sql::dml_testing {
namespace {

class FkActionsTest : public ::testing::Test {
 protected:
  DmlDb db;

  Lines returning(std::string_view sql) {
    auto r = db.run(sql);
    if (!r) return {r.error().display()};
    Lines out;
    for (const Row& row : r->query().rows) out.push_back(line(row));
    return out;
  }
  Lines log() {
    db.commit();
    return db.query("SELECT what FROM log ORDER BY n");
  }
};

TEST_F(FkActionsTest, CascadeFollowsPerRowOrder) {
  db.ok("CREATE TABLE log (n INTEGER PRIMARY KEY, what TEXT)");
  db.ok("CREATE TABLE p (id INTEGER PRIMARY KEY)");
  db.ok("CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) ON DELETE CASCADE)");
  db.ok("CREATE INDEX c_pid ON c (pid)");
  db.ok("CREATE TABLE g (id INTEGER PRIMARY KEY, cid INTEGER REFERENCES c(id) ON DELETE CASCADE)");
  db.ok("CREATE INDEX g_cid ON g (cid)");
  for (const char* t : {"p", "c", "g"}) {
    const std::string name(t);
    db.ok("CREATE TRIGGER before_" + name + " BEFORE DELETE ON " + name +
          " FOR EACH ROW BEGIN INSERT INTO log (what) VALUES ('before " + name + " ' || old.id); END");
    db.ok("CREATE TRIGGER after_" + name + " AFTER DELETE ON " + name +
          " FOR EACH ROW BEGIN INSERT INTO log (what) VALUES ('after " + name + " ' || old.id); END");
  }
  db.ok("CREATE TRIGGER stmt_c AFTER DELETE ON c FOR EACH STATEMENT BEGIN INSERT INTO log (what) "
        "VALUES ('stmt c'); END");
  db.ok("INSERT INTO p VALUES (1), (2)");
  db.ok("INSERT INTO c VALUES (10, 1), (11, 1), (20, 2)");
  db.ok("INSERT INTO g VALUES (100, 10), (101, 11), (110, 11)");
  EXPECT_EQ(returning("DELETE FROM p WHERE id <= 2 RETURNING id"), (Lines{"1", "2"}));
  const Lines expected = {"before p 1", "before c 10", "before g 100", "after g 100", "after c 10",
                          "before c 11", "before g 101", "after g 101", "before g 110", "after g 110",
                          "after c 11",  "stmt c",       "after p 1",   "before p 2",  "before c 20",
                          "after c 20",  "stmt c",       "after p 2"};
  EXPECT_EQ(log(), expected);
  EXPECT_EQ(db.query("SELECT count(*) FROM c"), Lines{"0"});
  EXPECT_EQ(db.query("SELECT count(*) FROM g"), Lines{"0"});
}

TEST_F(FkActionsTest, BeforeTriggersAndTheRowsTheyTouch) {
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)");
  db.ok("INSERT INTO t VALUES (1, 0), (2, 0), (3, 0), (4, 0)");
  db.ok("CREATE TRIGGER eat BEFORE DELETE ON t FOR EACH ROW BEGIN DELETE FROM t WHERE id = old.id + 1 AND "
        "old.id % 2 = 1; END");
  db.commit();
  // Rows 2 and 4 go in the triggers of 1 and 3: skipped, not counted.
  EXPECT_EQ(db.affected("DELETE FROM t"), "2");
  EXPECT_EQ(db.tree("t").size(), 0u);
  db.rollback();
  db.ok("CREATE TABLE s (id INTEGER PRIMARY KEY, v INTEGER)");
  db.ok("INSERT INTO s VALUES (1, 0)");
  db.ok("CREATE TRIGGER touch BEFORE DELETE ON s FOR EACH ROW BEGIN UPDATE s SET v = 9 WHERE id = old.id; END");
  EXPECT_EQ(db.error("DELETE FROM s"), "unsupported: a BEFORE trigger cannot modify or delete the row being processed");
  db.rollback();
  db.ok("CREATE TABLE u (id INTEGER PRIMARY KEY, v INTEGER)");
  db.ok("CREATE TABLE other (id INTEGER PRIMARY KEY)");
  db.ok("INSERT INTO u VALUES (1, 0), (2, 0)");
  db.ok("CREATE TRIGGER bump BEFORE UPDATE ON u FOR EACH ROW BEGIN INSERT INTO other VALUES (old.id); END");
  EXPECT_EQ(db.affected("UPDATE u SET v = v + 1"), "2");
  EXPECT_EQ(db.tree("other").size(), 2u);
}

TEST_F(FkActionsTest, ChildWithoutBackingIndexFailsOnlyWhenTheKeyChanges) {
  db.ok("CREATE TABLE p (id INTEGER PRIMARY KEY, v INTEGER)");
  db.ok("CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) ON DELETE CASCADE)");
  db.ok("INSERT INTO p VALUES (1, 0), (2, NULL)");
  db.ok("INSERT INTO c VALUES (1, 1)");
  TableSchema bare = db.schema().table("c")->clone();
  bare.indexes.clear();
  db.schema().register_table(std::move(bare));
  db.commit();
  const char* error = "FOREIGN KEY constraint violated: no index backs the foreign key on 'c'";
  EXPECT_EQ(db.error("DELETE FROM p WHERE id = 1"), error);
  db.rollback();
  EXPECT_EQ(db.error("UPDATE p SET id = 5 WHERE id = 1"), error);
  db.rollback();
  EXPECT_EQ(db.affected("UPDATE p SET v = 3"), "2");
  EXPECT_EQ(db.affected("UPDATE p SET id = id WHERE id = 1"), "1");
}

TEST_F(FkActionsTest, DeepCascadeChainUsesNoNativeStack) {
  db.ok("CREATE TABLE n (id INTEGER PRIMARY KEY, up INTEGER REFERENCES n(id) ON DELETE CASCADE ON UPDATE CASCADE)");
  db.ok("CREATE INDEX n_up ON n (up)");
  const int depth = 10000;
  std::string values = "INSERT INTO n VALUES (0, NULL)";
  for (int i = 1; i < depth; ++i) values += ", (" + std::to_string(i) + ", " + std::to_string(i - 1) + ")";
  db.ok(values);
  EXPECT_EQ(db.affected("UPDATE n SET id = -1 WHERE id = 0"), "1");
  db.commit();
  EXPECT_EQ(db.query("SELECT count(*) FROM n WHERE up = -1"), Lines{"1"});
  EXPECT_EQ(db.affected("DELETE FROM n WHERE id = -1"), "1");
  db.commit();
  EXPECT_EQ(db.query("SELECT count(*) FROM n"), Lines{"0"});
}

// The whole state: every row of every table and every index entry.
std::vector<TreeEntries> state(DmlDb& db, const std::vector<std::string>& trees) {
  std::vector<TreeEntries> out;
  for (const std::string& t : trees) out.push_back(db.tree(t));
  return out;
}

TEST_F(FkActionsTest, DirectDeletesMatchTheGeneralPath) {
  const uint32_t seed = 7;
  std::mt19937 rng(seed);
  const std::vector<std::string> script = [&] {
    std::vector<std::string> s = {
        "CREATE TABLE p (id INTEGER PRIMARY KEY, v INTEGER)",
        "CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) ON DELETE CASCADE)",
        "CREATE INDEX c_pid ON c (pid)",
        "CREATE TABLE solo (id INTEGER PRIMARY KEY, w TEXT)",
        "CREATE INDEX solo_w ON solo (w)"};
    for (int i = 0; i < 30; ++i) {
      s.push_back("INSERT INTO p VALUES (" + std::to_string(i) + ", " + std::to_string(rng() % 5) + ")");
      for (int j = 0; j < static_cast<int>(rng() % 4); ++j) {
        s.push_back("INSERT INTO c VALUES (" + std::to_string(i * 10 + j) + ", " + std::to_string(i) + ")");
      }
      s.push_back("INSERT INTO solo VALUES (" + std::to_string(i) + ", 'w" + std::to_string(rng() % 3) + "')");
    }
    s.push_back("INSERT INTO p VALUES (100, 0)");
    for (int j = 0; j < 5; ++j) s.push_back("INSERT INTO c VALUES (" + std::to_string(1000 + j) + ", 100)");
    s.push_back("DELETE FROM c WHERE pid <> 100");
    s.push_back("DELETE FROM p WHERE id = 100");  // every child row goes: the trees are emptied
    for (int i = 0; i < 8; ++i) s.push_back("DELETE FROM p WHERE v = " + std::to_string(rng() % 5));
    s.push_back("DELETE FROM solo");
    return s;
  }();
  const std::vector<std::string> trees = {"p", "c", "__idx_c_c_pid", "solo", "__idx_solo_solo_w"};
  std::vector<std::vector<TreeEntries>> outcomes;
  std::vector<Lines> counts;
  for (bool direct : {true, false}) {
    set_direct_delete_paths(direct);
    DmlDb run;
    Lines answers;
    for (const std::string& sql : script) answers.push_back(run.affected(sql));
    outcomes.push_back(state(run, trees));
    counts.push_back(answers);
  }
  set_direct_delete_paths(true);
  EXPECT_EQ(counts[0], counts[1]) << "seed " << seed;
  EXPECT_EQ(outcomes[0], outcomes[1]) << "seed " << seed;
}

}  // namespace
}  // namespace dz::sql::dml_testing
