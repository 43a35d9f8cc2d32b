// Keyed aggregate lookups of a SELECT list folded from the rows a plain
// index's entries name: on seeded tables with NULL keys and values, outer
// keys repeated or without inner rows, sums that overflow and quotients by
// zero, a two-column index, an index over TEXT and a UNIQUE index (which
// keeps the statement read), plain aggregates folded as the folding roads
// fold them and any other evaluated over the key's rows, the rows and the
// first error equal the per-row road's; a few outer rows read only their
// keys' entries and rows.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "sql/select/road_switches.hpp"
#include "sql_query/dml/dml_fixture.hpp"

namespace dz::sql::select_test {
namespace {

using dml_testing::DmlDb;
using dml_testing::Lines;

constexpr int kOuter = 400;
constexpr int kInner = 3000;

void set_lookup_roads(bool on) {
  SelectRoadSwitches& s = select_road_switches();
  s.walk_probes = on;
  s.scalar_lookups = on;
  s.keyed_subqueries = on;
  s.subquery_key_cache = on;
}

struct LookupRoadsOn {
  ~LookupRoadsOn() { set_lookup_roads(true); }
};

class EntryRowFold : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* ddl : {"CREATE TABLE w (id INTEGER PRIMARY KEY, k INTEGER, s TEXT)",
                            "CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER, f REAL, s TEXT)",
                            "CREATE INDEX u_t ON u (t_id)", "CREATE INDEX u_s ON u (s)",
                            "CREATE TABLE u2 (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER)",
                            "CREATE INDEX u2_tv ON u2 (t_id, v)",
                            "CREATE TABLE uu (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER)",
                            "CREATE UNIQUE INDEX uu_t ON uu (t_id)"}) {
      db.ok(ddl);
    }
    std::mt19937_64 rng(20261226);
    const auto maybe = [&](std::string v) { return rng() % 8 == 0 ? std::string("NULL") : v; };
    const char* texts[] = {"'a'", "'b'", "'B'", "'c '", "''"};
    std::string w, u, u2;
    for (int id = 1; id <= kOuter; ++id) {
      w += fmt::format("{}({}, {}, {})", w.empty() ? "" : ", ", id, maybe(std::to_string(rng() % 500)),
                       maybe(texts[rng() % 5]));
    }
    db.ok("INSERT INTO w VALUES " + w);
    for (int id = 1; id <= kInner; ++id) {
      // Now and then a value whose sum with another overflows, or a zero.
      const uint64_t pick = rng() % 300;
      const std::string v = pick == 0 ? "4611686018427387904" : pick < 4 ? "0" : std::to_string(rng() % 60) + " - 5";
      u += fmt::format("{}({}, {}, {}, {}, {})", u.empty() ? "" : ", ", id, maybe(std::to_string(rng() % 600)),
                       maybe(v), maybe(fmt::format("{}.{}", rng() % 9, rng() % 1000)), maybe(texts[rng() % 5]));
      u2 += fmt::format("{}({}, {}, {})", u2.empty() ? "" : ", ", id, maybe(std::to_string(rng() % 600)),
                        maybe(std::to_string(rng() % 40)));
      if (id % 500 == 0) {
        db.ok("INSERT INTO u VALUES " + u);
        db.ok("INSERT INTO u2 VALUES " + u2);
        u.clear();
        u2.clear();
      }
    }
    for (int id = 1; id <= kOuter; id += 2) db.ok(fmt::format("INSERT INTO uu VALUES ({}, {}, {})", id, id, id % 7));
    db.commit();
  }

  DmlDb db;
};

// The inner sides tried, each against every outer stretch.
const char* const kItems[] = {
    "(SELECT max(u.v) FROM u WHERE u.t_id = w.id)",
    "(SELECT min(u.v) FROM u WHERE u.t_id = w.k)",
    "(SELECT count(u.v) FROM u WHERE w.k = u.t_id)",
    "(SELECT sum(u.v) FROM u WHERE u.t_id = w.id)",
    "(SELECT avg(u.f) FROM u WHERE u.t_id = w.id)",
    "(SELECT sum(u.f) FROM u WHERE u.t_id = w.k)",
    "(SELECT max(u.f) - min(u.f) FROM u WHERE u.t_id = w.k)",
    "(SELECT avg(u.v) FROM u WHERE u.t_id = w.id)",
    "(SELECT max(u.f) FROM u WHERE u.t_id = w.id)",
    "(SELECT count(u.f) FROM u WHERE u.t_id = w.k)",
    "(SELECT min(u2.v) FROM u2 WHERE u2.t_id = w.k)",
    "(SELECT sum(u2.v) * 1.5 + avg(u2.v) FROM u2 WHERE u2.t_id = w.k)",
    "(SELECT max(u.s) FROM u WHERE u.t_id = w.id)",
    "(SELECT count(DISTINCT u.v) FROM u WHERE u.t_id = w.k)",
    "(SELECT max(100 / u.v) FROM u WHERE u.t_id = w.id)",
    "(SELECT coalesce(max(u.v), -1) * 2 FROM u WHERE u.t_id = w.id)",
    "(SELECT max(u.v) FROM u WHERE u.s = w.s)",
    "(SELECT sum(u2.v) FROM u2 WHERE u2.t_id = w.id)",
    "(SELECT max(uu.v) FROM uu WHERE uu.t_id = w.id)",
};

TEST_F(EntryRowFold, RowsAndErrorsEqualThePerRowRoads) {
  LookupRoadsOn restore;
  const std::pair<int, int> stretches[] = {{1, 20}, {101, 130}, {350, 400}, {17, 17}, {500, 520}};
  size_t answered = 0;
  size_t failed = 0;
  for (const char* item : kItems) {
    for (const auto& [lo, hi] : stretches) {
      for (const std::string& sql :
           {fmt::format("SELECT w.id, {} FROM w WHERE w.id BETWEEN {} AND {}", item, lo, hi),
            fmt::format("SELECT w.id, {} AS a, (SELECT max(u.id) FROM u WHERE u.t_id = w.id) FROM w "
                        "WHERE w.id BETWEEN {} AND {} ORDER BY a DESC, w.id",
                        item, lo, hi),
            // Beside a probe of the table itself, over the rows it keeps.
            fmt::format("SELECT w.id, {} FROM w WHERE w.id BETWEEN {} AND {} AND "
                        "EXISTS (SELECT 1 FROM w AS o WHERE o.k = w.id)",
                        item, lo, hi)}) {
        set_lookup_roads(true);
        const Lines folded = db.outcome(sql);
        set_lookup_roads(false);
        const Lines per_row = db.outcome(sql);
        ASSERT_EQ(folded, per_row) << sql;
        const bool error = folded.size() == 1 && folded[0].find('|') == std::string::npos;
        error ? ++failed : ++answered;
      }
    }
  }
  // The seeded rows reach both outcomes.
  EXPECT_GT(answered, 150u);
  EXPECT_GT(failed, 3u);
}

TEST_F(EntryRowFold, AFewOuterRowsReadOnlyTheirKeysEntriesAndRows) {
  const Lines inner = db.query("SELECT count(*) FROM u WHERE t_id BETWEEN 200 AND 219");
  ASSERT_EQ(inner.size(), 1u);
  const uint64_t matched = std::stoull(inner[0]);
  struct Case {
    const char* item;
    uint64_t most;  // entries and rows of both tables
  } cases[] = {
      // The outer rows, then each matched entry and its row.
      {"(SELECT max(u.v) FROM u WHERE u.t_id = w.id)", 20 + 2 * matched + 2},
      {"(SELECT sum(u.f) + count(*) FROM u WHERE u.t_id = w.id)", 20 + 2 * matched + 2},
  };
  for (const Case& c : cases) {
    const std::string sql = fmt::format("SELECT w.id, {} FROM w WHERE w.id BETWEEN 200 AND 219", c.item);
    const uint64_t before = db.scanned_entries();
    EXPECT_EQ(db.query(sql).size(), 20u) << sql;
    // A whole read of u alone is 3000 entries.
    EXPECT_LE(db.scanned_entries() - before, c.most) << sql;
  }
}

}  // namespace
}  // namespace dz::sql::select_test
