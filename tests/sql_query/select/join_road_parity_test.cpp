// The fast roads of joins and correlated subqueries give the rows of the
// general ones on random data: joined tables decoding only the columns the
// statement names against decoding every column, hash keys against testing every pair with
// the whole ON condition (a brute-force `=` over mixed kinds, NULLs,
// NOCASE text and DATE/TEXT pairs), keyed subqueries against re-running
// the subquery per row (also with conditions on the outer row beyond the
// keys, and over views), the cache of prepared subqueries per distinct
// outer values against preparing one per row, keyed LATERAL against
// re-running the item.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "select_fixture.hpp"
#include "sql/select/road_switches.hpp"

namespace dz::sql::select_test {
namespace {

void set_roads(bool on) {
  SelectRoadSwitches& s = select_road_switches();
  s.join_keys = on;
  s.join_pruning = on;
  s.keyed_subqueries = on;
  s.subquery_key_cache = on;
  s.keyed_lateral = on;
  s.join_key_lookups = on;
}

struct RoadsOn {
  ~RoadsOn() { set_roads(true); }
};

Value maybe_null(std::mt19937& rng, Value v) { return rng() % 6 == 0 ? N() : v; }

TEST(JoinRoadParity, FastRoadsGiveTheRowsOfTheGeneralOnes) {
  RoadsOn restore;
  const uint32_t seed =
      std::getenv("DZ_SEED") ? static_cast<uint32_t>(std::stoul(std::getenv("DZ_SEED"))) : 302203643u;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  size_t answered = 0;
  for (int round = 0; round < 4; ++round) {
    SelectFixture db;
    for (const char* t : {"p", "q"}) {
      std::vector<Row> rows;
      const int n = static_cast<int>(rng() % 40);
      for (int i = 1; i <= n; ++i) {
        const int32_t day = 19753 + static_cast<int32_t>(rng() % 3);  // 2024-01-31 and the two days after
        const char* days[] = {"2024-01-31", "2024-02-01", "2024-02-02", "2024-2-1"};
        rows.push_back({I(i), maybe_null(rng, I(static_cast<int64_t>(rng() % 4))),
                        maybe_null(rng, R(static_cast<double>(rng() % 8) / 2.0)),
                        I(static_cast<int64_t>(rng() % 5)),
                        maybe_null(rng, T(std::vector<const char*>{"x", "X", "y", "x "}[rng() % 4])),
                        maybe_null(rng, Value::date(day)), maybe_null(rng, T(days[rng() % 4]))});
      }
      db.create_table(std::string("CREATE TABLE ") + t +
                          " (id INTEGER PRIMARY KEY, k INTEGER, j REAL, v INTEGER, s TEXT COLLATE NOCASE, d DATE, "
                          "ds TEXT)",
                      rows);
    }
    db.create_view("qv", "SELECT k, j, v, s, ds FROM q WHERE v > 0");
    db.create_view("qa", "SELECT k, v FROM q", {"kk", "vv"});
    const char* queries[] = {
        "SELECT p.id, q.id FROM p JOIN q ON p.k = q.k",
        "SELECT p.id, q.id FROM p LEFT JOIN q ON q.k = p.k AND p.j = q.j",
        "SELECT p.id, q.id FROM p RIGHT JOIN q ON p.s = q.s",
        "SELECT p.id, q.id FROM p FULL JOIN q ON q.s = p.s AND p.k = q.j",
        "SELECT p.id, q.id FROM p JOIN q ON p.k = q.j AND p.v < q.v",
        "SELECT p.id, q.id FROM p JOIN q ON p.d = q.ds",
        "SELECT p.id, q.id FROM p LEFT JOIN q ON q.ds = p.d AND q.k = p.j",
        "SELECT x.w, q.id FROM (SELECT k AS w FROM p UNION ALL SELECT d FROM p UNION ALL SELECT ds FROM p "
        "UNION ALL SELECT j FROM p) AS x JOIN q ON x.w = q.j",
        "SELECT x.w, q.id FROM (SELECT d AS w FROM p UNION ALL SELECT ds FROM p) AS x RIGHT JOIN q ON q.d = x.w",
        "SELECT id FROM p WHERE EXISTS (SELECT 1 FROM q WHERE q.ds = p.d)",
        "SELECT id FROM p WHERE k IN (SELECT k FROM q WHERE q.j = p.k)",
        "SELECT p.id, q.id, r.id FROM p JOIN q ON p.k = q.k LEFT JOIN p AS r ON r.j = q.j",
        "SELECT id FROM p WHERE v IN (SELECT v FROM q WHERE q.k = p.k)",
        "SELECT id FROM p WHERE v NOT IN (SELECT v FROM q WHERE q.k = p.k AND q.s = p.s)",
        "SELECT id FROM p WHERE EXISTS (SELECT 1 FROM q WHERE p.j = q.k AND q.v > 1)",
        "SELECT id FROM p WHERE NOT EXISTS (SELECT 1 FROM p AS r WHERE r.k = p.k AND r.id <> p.id)",
        "SELECT id, (SELECT count(*) FROM q WHERE q.s = p.s), (SELECT max(v) FROM q WHERE q.j = p.k) FROM p",
        "SELECT id FROM p WHERE v > ANY (SELECT v FROM q WHERE q.k = p.j)",
        "SELECT id, (SELECT sum(v) + 1 FROM q WHERE q.k = p.k GROUP BY q.k) FROM p",
        "SELECT p.id, x.id FROM p, LATERAL (SELECT q.id FROM q WHERE q.k = p.k ORDER BY q.v DESC, q.id LIMIT 2) AS x",
        "SELECT p.id, x.id FROM p LEFT JOIN LATERAL (SELECT q.id FROM q WHERE p.s = q.s AND q.v > 0 "
        "ORDER BY q.id OFFSET 1) AS x ON TRUE",
        "SELECT p.id, x.n FROM p, LATERAL (SELECT count(*) AS n FROM q WHERE q.j = p.j) AS x",
        "SELECT count(*), sum(q.v) FROM p JOIN q ON p.k = q.k",
        "SELECT p.id FROM p JOIN q ON p.id = q.id WHERE EXISTS (SELECT 1 FROM p AS r WHERE r.d = q.d AND r.s = p.s)",
        "SELECT p.s, max(q.ds) FROM p LEFT JOIN q ON p.j = q.j GROUP BY p.s HAVING min(q.v) > 0",
        // Right tables read by primary-key lookups: integer, REAL, text and
        // DATE left keys, extra ON terms, chains, and join kinds that must
        // read the whole right table.
        "SELECT p.id, q.id, q.s FROM p JOIN q ON q.id = p.v",
        "SELECT p.id, q.id, q.ds FROM p LEFT JOIN q ON p.k = q.id AND q.v > 1",
        "SELECT p.id, q.id FROM p JOIN q ON q.id = p.j",
        "SELECT p.id, q.id FROM p LEFT JOIN q ON q.id = p.ds",
        "SELECT p.id, q.id FROM p RIGHT JOIN q ON q.id = p.k",
        "SELECT p.id, q.id FROM p FULL JOIN q ON p.v = q.id",
        "SELECT e.id, a.id, b.s FROM q AS e JOIN p AS a ON a.id = e.k JOIN p AS b ON b.id = e.v AND b.k IS NOT NULL",
        "SELECT id FROM p WHERE id NOT IN (SELECT e.v FROM q AS e JOIN p AS a ON a.id = e.k WHERE a.j IS NULL OR "
        "a.j > 1)",
        // Keys computed from the left row: INTEGER, REAL, NOCASE text and
        // DATE values, a cast and a division that can fail, every join kind.
        "SELECT p.id, q.id FROM p JOIN q ON q.k = p.v - 1",
        "SELECT p.id, q.id FROM p LEFT JOIN q ON q.j = p.k * 0.5",
        "SELECT p.id, q.id FROM p JOIN q ON coalesce(p.s, 'X') = q.s",
        "SELECT p.id, q.id FROM p RIGHT JOIN q ON q.d = CAST(p.ds AS DATE)",
        "SELECT p.id, q.id FROM p FULL JOIN q ON q.id = p.k + p.v AND q.v > 1",
        "SELECT p.id, q.id FROM p LEFT JOIN q ON q.id = -p.k",
        "SELECT p.id, q.id FROM p JOIN q ON q.id = p.v / p.k",
        "SELECT p.id, q.id FROM p JOIN q ON q.v > 2 AND q.id = p.v / p.k",
        // Keyed subqueries whose other conditions read the outer row, and
        // keyed subqueries over views.
        "SELECT id FROM p WHERE EXISTS (SELECT 1 FROM q WHERE q.k = p.k AND q.v > p.v)",
        "SELECT id FROM p WHERE NOT EXISTS (SELECT * FROM q WHERE p.s = q.s AND (q.j < p.j OR p.j IS NULL))",
        "SELECT id FROM p WHERE p.v > 1 AND EXISTS (SELECT q.s FROM q WHERE q.ds = p.d AND q.v <> p.v AND q.k > 0)",
        "SELECT id FROM p WHERE EXISTS (SELECT 1 FROM qv WHERE qv.k = p.k AND qv.s <> p.s)",
        "SELECT id FROM p WHERE NOT EXISTS (SELECT 1 FROM qv WHERE qv.j = p.k) AND NOT EXISTS (SELECT 1 FROM qa "
        "WHERE qa.kk = p.v AND qa.vv >= p.v)",
        "SELECT id FROM p WHERE EXISTS (SELECT 1 FROM p AS r WHERE r.k = p.k AND r.id > p.id)",
        "SELECT id, EXISTS (SELECT 1 FROM q WHERE q.ds = p.d AND q.v <> p.v), NOT EXISTS (SELECT 1 FROM qv WHERE "
        "qv.s = p.s) FROM p",
        "SELECT id FROM p WHERE EXISTS (SELECT 1 FROM q WHERE q.k = p.k AND q.v > p.v) OR p.s IS NULL",
        "SELECT id, (SELECT max(q.v) FROM q WHERE q.k = p.k AND q.j > p.j), (SELECT count(*) FROM qv WHERE qv.v = "
        "p.v) FROM p",
        "SELECT id FROM p WHERE v IN (SELECT q.v FROM q WHERE q.k = p.k AND q.id <> p.id)",
        "SELECT p.id, r.id FROM p JOIN q AS r ON r.k = p.k WHERE EXISTS (SELECT 1 FROM q WHERE q.s = p.s AND q.v > "
        "r.v)",
        "SELECT id FROM p WHERE EXISTS (SELECT 1 FROM q WHERE q.k = p.k AND q.v / 0 > p.v)",
        "SELECT p.id, x.k, x.vv FROM p, LATERAL (SELECT qv.k, qa.vv FROM qa JOIN qv ON qv.k = qa.kk WHERE qv.s = p.s "
        "LIMIT 2) AS x",
        "SELECT p.id, x.k, x.v FROM p LEFT JOIN LATERAL (SELECT * FROM qv WHERE qv.s = p.s "
        "ORDER BY qv.k DESC, qv.v LIMIT 1) AS x ON TRUE",
    };
    for (const char* sql : queries) {
      set_roads(false);
      const std::string slow = db.error(sql);
      const std::vector<std::string> expected = slow.empty() ? render(db.rows(sql)) : std::vector<std::string>{};
      set_roads(true);
      const std::string fast = db.error(sql);
      ASSERT_EQ(fast, slow) << sql;
      if (slow.empty()) ASSERT_EQ(render(db.rows(sql)), expected) << sql;
      if (!expected.empty()) ++answered;
    }
  }
  // Most queries must have rows to compare, not just agree on an error.
  EXPECT_GT(answered, 40u);
}

// A condition beside the key that can fail must fail exactly where running
// the subquery per row makes it fail: AND stops only at a FALSE operand,
// so a NULL key comparison (on either side) still evaluates it, and a
// FALSE one does not.
TEST(JoinRoadParity, FailingConditionsFailWhereThePerRowRunFails) {
  RoadsOn restore;
  using V = Value;
  const struct {
    std::vector<Row> p, q;
  } fixtures[] = {
      {{{V::integer(1), V::integer(1), V::integer(1)}}, {{V::integer(1), V::integer(2), V::integer(5)}}},
      {{{V::integer(1), N(), V::integer(1)}}, {{V::integer(1), V::integer(2), V::integer(5)}}},
      {{{V::integer(1), V::integer(1), V::integer(1)}}, {{V::integer(1), N(), V::integer(5)}}},
      {{{V::integer(1), V::integer(2), V::integer(1)}}, {{V::integer(1), V::integer(2), V::integer(5)}}},
  };
  const char* queries[] = {
      "SELECT id FROM p WHERE EXISTS (SELECT 1 FROM q WHERE q.k = p.k AND q.v / 0 > p.v)",
      "SELECT id FROM p WHERE NOT EXISTS (SELECT 1 FROM q WHERE q.k = p.k AND q.v / 0 > 1)",
      "SELECT id, (SELECT max(q.v) FROM q WHERE q.k = p.k AND q.v / 0 > p.v) FROM p",
      "SELECT id FROM p WHERE v IN (SELECT q.v FROM q WHERE q.k = p.k AND 10 / (q.v - 5) > p.v)",
  };
  for (const auto& f : fixtures) {
    SelectFixture db;
    db.create_table("CREATE TABLE p (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER)", f.p);
    db.create_table("CREATE TABLE q (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER)", f.q);
    for (const char* sql : queries) {
      set_roads(false);
      const std::string slow = db.error(sql);
      const std::vector<std::string> expected = slow.empty() ? render(db.rows(sql)) : std::vector<std::string>{};
      set_roads(true);
      EXPECT_EQ(db.error(sql), slow) << sql;
      if (slow.empty()) EXPECT_EQ(render(db.rows(sql)), expected) << sql;
    }
  }
}

}  // namespace
}  // namespace dz::sql::select_test
