// Index nested-loop joins of the compiled road: a join whose left side
// carries few key values reads only the inner rows holding them (by the
// inner table's INTEGER primary key, the leading column of its primary key
// or an index), so the entries read stay bounded by what the statement
// returns, not by the inner table's size; the rows equal the general
// executor's, in its order.
#include "sql/compiled/compiled_join.hpp"
#include "sql_compiled/compiled_fixture.hpp"

namespace dz::sql::testing {
namespace {

class JoinProbeTest : public UncachedCompiledTest {
 protected:
  void SetUp() override {
    UncachedCompiledTest::SetUp();
    exec("CREATE TABLE node (id INTEGER PRIMARY KEY, name TEXT, kind INTEGER)");
    exec("CREATE TABLE edge (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind))");
    exec("CREATE TABLE note (id INTEGER PRIMARY KEY, node_id INTEGER, body TEXT)");
    exec("CREATE INDEX note_node ON note (node_id)");
    for (int chunk = 0; chunk < kNodes; chunk += 1000) {
      std::string nodes = "INSERT INTO node VALUES ";
      std::string edges = "INSERT INTO edge VALUES ";
      std::string notes = "INSERT INTO note VALUES ";
      for (int i = chunk; i < chunk + 1000; ++i) {
        const std::string sep = i == chunk ? "" : ", ";
        const std::string id = std::to_string(i);
        nodes += sep + "(" + id + ", 'n" + id + "', " + std::to_string(i % 3) + ")";
        edges += sep + "(" + std::to_string(i % 500) + ", " + std::to_string((i * 7) % kNodes) + ", 'k" +
                 std::to_string(i % 2) + "')";
        notes += sep + "(" + id + ", " + std::to_string((i * 13) % 700) + ", 'b" + id + "')";
      }
      exec(nodes);
      exec(edges);
      exec(notes);
    }
  }

  // Runs `sql` compiled twice; each answer (in order) must equal the
  // general executor's, and each run may read at most `most` entries by
  // scanning.
  void check_bounded(const std::string& sql, uint64_t most) {
    const std::string plain = render(plain_->execute(sql), true);
    for (int i = 0; i < 2; ++i) {
      const uint64_t before = db_->manager().scanned_entries();
      EXPECT_EQ(render(compiled_->execute_params(sql, {}), true), plain) << sql;
      EXPECT_LE(db_->manager().scanned_entries() - before, most) << sql;
    }
  }

  static constexpr int kNodes = 6000;
};

TEST_F(JoinProbeTest, FewLeftKeysReadOnlyTheirInnerRows) {
  struct Case {
    const char* sql;
    uint64_t most_entries;  // scanned per run: the driving stretch and the probed stretches
  };
  const Case cases[] = {
      // The inner table's INTEGER primary key, from a driving key prefix.
      {"SELECT e.dst, s.name, d.name FROM edge e JOIN node s ON s.id = e.src JOIN node d ON d.id = e.dst "
       "WHERE e.src = 17 ORDER BY e.dst, e.kind",
       40},
      // A small filtered outer side, LEFT, the key written either way round.
      {"SELECT e.dst, d.kind FROM edge e LEFT JOIN node d ON e.dst = d.id WHERE e.src = 3 AND e.kind = 'k1'", 40},
      // The leading column of the inner table's composite primary key.
      {"SELECT n.id, e.dst FROM node n JOIN edge e ON e.src = n.id WHERE n.id = 42", 40},
      // An index whose leading column is the join column: rows in key order.
      {"SELECT n.id, t.id, t.body FROM node n JOIN note t ON t.node_id = n.id WHERE n.id = 91", 40},
      {"SELECT e.dst, t.id FROM edge e LEFT JOIN note t ON t.node_id = e.dst WHERE e.src = 5", 120},
      // OR and IN lists on the driving table filter its rows before the
      // join: one scan of the edges, and the few destinations left probed.
      {"SELECT e.src, d.name FROM edge e JOIN node d ON d.id = e.dst "
       "WHERE e.src IN (17, 18) AND (e.kind = 'k0' OR NOT e.dst > 100) AND (d.kind = 1 OR d.kind IS NULL)",
       kNodes + 100},
  };
  for (const Case& c : cases) {
    const uint64_t probes = read(compiled_counters().join_probes);
    const uint64_t builds = read(compiled_counters().join_cache_builds);
    check_bounded(c.sql, c.most_entries);
    EXPECT_GT(read(compiled_counters().join_probes), probes) << c.sql;
    EXPECT_EQ(read(compiled_counters().join_cache_builds), builds) << c.sql;
  }
}

TEST_F(JoinProbeTest, ManyLeftKeysReadTheTableWhole) {
  // 6000 distinct destinations against 6000 nodes: fewer than 8 rows per key.
  const std::string sql = "SELECT count(*), sum(s.kind) FROM edge e JOIN node s ON s.id = e.dst";
  const uint64_t probes = read(compiled_counters().join_probes);
  const std::string plain = render(plain_->execute(sql), true);
  EXPECT_EQ(render(compiled_->execute_params(sql, {}), true), plain);
  EXPECT_EQ(read(compiled_counters().join_probes), probes);
}

TEST_F(JoinProbeTest, RightAndFullJoinsReadEveryInnerRow) {
  for (const char* type : {"RIGHT", "FULL"}) {
    const std::string sql = std::string("SELECT count(*), count(n.id) FROM node n ") + type +
                            " JOIN note t ON t.node_id = n.id WHERE n.id = 3 OR n.id IS NULL";
    const uint64_t probes = read(compiled_counters().join_probes);
    EXPECT_EQ(render(compiled_->execute_params(sql, {}), true), render(plain_->execute(sql), true)) << sql;
    EXPECT_EQ(read(compiled_counters().join_probes), probes) << sql;
  }
}

}  // namespace
}  // namespace dz::sql::testing
