// `id IN (list)` on an INTEGER primary key reads the listed keys; SELECT,
// INSERT ... SELECT (the write side's read), UPDATE (on the encoded rows and
// through the per-row mutation) and DELETE must leave and return what the
// scan road leaves and returns, and what SQLite does, on seeded random
// tables and lists with duplicates, absent ids, parameters, and the items
// (NULL, REAL, negative) that keep the statement on the scan.
#include <fmt/format.h>
#include <sqlite3.h>

#include <random>

#include "dml_fixture.hpp"
#include "sqlite_lines.hpp"
#include "sql/access/access_path.hpp"
#include "sql/write/dml_services.hpp"

namespace dz::sql::dml_testing {
namespace {

const char* const kSchema[] = {
    "CREATE TABLE t (id INTEGER PRIMARY KEY, region INTEGER NOT NULL, x INTEGER, y INTEGER)",
    "CREATE INDEX t_region ON t (region)",
    "CREATE INDEX t_x ON t (x)",
    "CREATE TABLE picked (id INTEGER PRIMARY KEY, x INTEGER)",
    // No index: UPDATE takes the road over the encoded rows.
    "CREATE TABLE u (id INTEGER PRIMARY KEY, region INTEGER NOT NULL, x INTEGER, y INTEGER)",
};

// One random id list: mostly ids near the table's, some absent or repeated,
// long enough at times for the parser's sorted form; now and then an item
// that sends the statement back to the scan.
std::string id_list(std::mt19937_64& rng, bool with_parameter) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const int n = pick(0, 3) == 0 ? pick(16, 120) : pick(1, 15);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += std::to_string(pick(0, 260));
  }
  if (with_parameter) out += ", $1";
  switch (pick(0, 11)) {
    case 0: out += ", NULL"; break;
    case 1: out += ", 7.0"; break;
    case 2: out += ", -3"; break;
    default: break;
  }
  return out;
}

std::string where_clause(std::mt19937_64& rng, bool with_parameter) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const std::string list = id_list(rng, with_parameter);
  switch (pick(0, 5)) {
    case 0: return fmt::format("id IN ({})", list);
    case 1: return fmt::format("region = {} AND id IN ({})", pick(0, 3), list);
    case 2: return fmt::format("id IN ({}) AND x > {}", list, pick(0, 9));
    case 3: return fmt::format("y IS NOT NULL AND id IN ({}) AND region <> {}", list, pick(0, 3));
    case 4: return fmt::format("id IN ({}) AND id IN ({})", list, id_list(rng, false));
    default: return fmt::format("id IN ({}) AND id >= {}", list, pick(0, 200));
  }
}

std::string statement(std::mt19937_64& rng, const std::string& where) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const char* table = pick(0, 1) == 0 ? "t" : "u";
  switch (pick(0, 3)) {
    case 0: return fmt::format("DELETE FROM {} WHERE {}", table, where);
    case 1: return fmt::format("UPDATE {} SET y = {} WHERE {}", table, pick(0, 9), where);
    case 2: return fmt::format("UPDATE {} SET x = x + 1, y = NULL WHERE {}", table, where);
    default: return fmt::format("INSERT INTO picked SELECT id, x FROM {} WHERE {}", table, where);
  }
}

using PkListDifferential = KeyListLookupTest;

TEST_F(PkListDifferential, MatchesTheScanAndSqlite) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    std::mt19937_64 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto value = [&](int hi) { return pick(0, 5) == 0 ? std::string("NULL") : std::to_string(pick(0, hi)); };
    std::vector<std::string> inserts;
    for (int id = 0; id < 250; ++id) {
      if (pick(0, 3) == 0) continue;  // gaps: listed ids that have no row
      const std::string row = fmt::format("({}, {}, {}, {})", id, pick(0, 3), value(9), value(9));
      inserts.push_back("INSERT INTO t VALUES " + row);
      inserts.push_back("INSERT INTO u VALUES " + row);
    }
    DmlDb listed, scanned;
    Sqlite lite;
    for (DmlDb* db : {&listed, &scanned}) {
      for (const char* s : kSchema) db->ok(s);
      for (const std::string& s : inserts) db->ok(s);
      // Half the seeds read rows the open transaction wrote.
      if (seed % 2 == 0) db->commit();
    }
    for (const char* s : kSchema) lite.exec(s);
    for (const std::string& s : inserts) lite.exec(s);
    // Reads see committed rows only: until the first commit there is none.
    bool committed = seed % 2 == 0;

    for (int round = 0; round < 12; ++round) {
      const bool with_parameter = pick(0, 4) == 0;
      const int parameter = pick(0, 260);
      const std::string where = where_clause(rng, with_parameter);
      const std::string lite_where =
          with_parameter ? where.substr(0, where.find("$1")) + std::to_string(parameter) +
                               where.substr(where.find("$1") + 2)
                         : where;
      const std::string read = "SELECT id, region, x, y FROM t WHERE " + where + " ORDER BY id";
      const std::string count = "SELECT count(*), sum(x) FROM t WHERE " + where;
      const std::vector<Value> params =
          with_parameter ? std::vector<Value>{Value::integer(parameter)} : std::vector<Value>{};
      const std::string context = fmt::format("seed {} round {}: ", seed, round);

      // Reads of the committed state (none before the first commit); with
      // parameters only through the write statements below, which bind them.
      if (committed && !with_parameter) {
        set_pk_list_lookups(true);
        const Lines by_list = listed.query(read);
        const Lines by_list_count = listed.query(count);
        set_pk_list_lookups(false);
        EXPECT_EQ(by_list, scanned.query(read)) << context << read;
        EXPECT_EQ(by_list_count, scanned.query(count)) << context << count;
        set_pk_list_lookups(true);
        EXPECT_EQ(by_list, lite.rows("SELECT id, region, x, y FROM t WHERE " + lite_where + " ORDER BY id"))
            << context << read;
      }

      const std::string sql = statement(rng, where);
      set_pk_list_lookups(true);
      auto ours = listed.run(sql, params);
      set_pk_list_lookups(false);
      auto theirs = scanned.run(sql, params);
      set_pk_list_lookups(true);
      ASSERT_TRUE(ours) << context << sql << ": " << ours.error().display();
      ASSERT_TRUE(theirs) << context << sql << ": " << theirs.error().display();
      EXPECT_EQ(ours->affected(), theirs->affected()) << context << sql;
      std::string lite_statement = sql;
      if (with_parameter) lite_statement.replace(lite_statement.find("$1"), 2, std::to_string(parameter));
      lite.exec(lite_statement);
      EXPECT_EQ(ours->affected(), static_cast<uint64_t>(lite.changes())) << context << sql;

      listed.commit();
      scanned.commit();
      for (const char* table_read : {"SELECT id, region, x, y FROM t ORDER BY id", "SELECT id, region, x, y FROM u ORDER BY id",
                                     "SELECT id, x FROM picked ORDER BY id"}) {
        const Lines expected = lite.rows(table_read);
        EXPECT_EQ(listed.query(table_read), expected) << context << sql;
        EXPECT_EQ(scanned.query(table_read), expected) << context << sql;
      }
      committed = true;
      EXPECT_TRUE(listed.indexes_match_rows("t")) << context << sql;
      // The next statement must not collide with rows copied here.
      listed.ok("DELETE FROM picked");
      scanned.ok("DELETE FROM picked");
      lite.exec("DELETE FROM picked");
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace dz::sql::dml_testing
