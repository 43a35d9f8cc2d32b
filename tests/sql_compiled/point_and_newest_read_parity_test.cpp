// Point reads by a primary or unique key and newest-first reads of one
// index, seeded and interleaved with writes, commits, rollbacks and catalog
// changes: the compiling connection (its compiled plans and cached results)
// must answer as one that never compiles, rows, order, names and errors,
// with no stale result after any of those.
#include <random>

#include "sql_compiled/compiled_fixture.hpp"

namespace dz::sql::testing {
namespace {

struct Read {
  const char* sql;
  int params;
};

const Read kReads[] = {
    {"SELECT id, kind, v, n FROM a WHERE id = $1", 1},
    {"SELECT id, n FROM a WHERE v = $1", 1},
    {"SELECT id, 10 / n FROM a WHERE id = $1", 1},
    {"SELECT * FROM a WHERE region = $1 AND kind = $2 ORDER BY id DESC LIMIT 1", 2},
    {"SELECT id, v FROM a WHERE region = $1 AND kind = $2 ORDER BY id DESC LIMIT 3", 2},
    {"SELECT id, n, v FROM a WHERE region = $1 AND kind = $2 ORDER BY id ASC LIMIT 2", 2},
    {"SELECT id FROM a WHERE region = $1 AND kind = $2 AND id < $3 ORDER BY id DESC LIMIT 4", 3},
    {"SELECT id, kind FROM a WHERE region = $1 ORDER BY id DESC LIMIT $2", 2},
};

class PointAndNewestReadTest : public CompiledTest {
 protected:
  Value key(std::mt19937_64& rng) {
    switch (rng() % 8) {
      case 0: return Value::null();
      case 1: return Value::text("7");
      case 2: return Value::integer(-1);
      default: return Value::integer(static_cast<int64_t>(rng() % 60));
    }
  }
  Value kind(std::mt19937_64& rng) {
    const char* kinds[] = {"note", "task", "audit", "Audit"};
    return rng() % 9 == 0 ? Value::null() : Value::text(kinds[rng() % 4]);
  }
  std::vector<Value> params(std::mt19937_64& rng, const Read& shape) {
    std::vector<Value> p;
    if (std::string_view(shape.sql).find("region = $1") != std::string_view::npos) {
      p.push_back(rng() % 10 == 0 ? Value::null() : Value::integer(static_cast<int64_t>(rng() % 3)));
      if (shape.params > 1 && std::string_view(shape.sql).find("kind = $2") != std::string_view::npos) {
        p.push_back(kind(rng));
      }
      if (std::string_view(shape.sql).find("LIMIT $2") != std::string_view::npos) {
        const Value limits[] = {Value::integer(0), Value::integer(2), Value::integer(-1), Value::null(),
                                Value::text("x")};
        p.push_back(limits[rng() % 5]);
      }
    } else if (std::string_view(shape.sql).find("v = $1") != std::string_view::npos) {
      p.push_back(rng() % 6 == 0 ? Value::null() : Value::text("v" + std::to_string(rng() % 60)));
    }
    while (p.size() < static_cast<size_t>(shape.params)) p.push_back(key(rng));
    // Now and then one too few or too many: the count check's error.
    if (rng() % 25 == 0) p.resize(rng() % 2 ? p.size() - 1 : p.size() + 1);
    return p;
  }
  // One write on `conn`: an insert, an update or a delete of a random row.
  static void write(Connection& conn, std::mt19937_64& rng, Value kind_value) {
    const int64_t id = static_cast<int64_t>(rng() % 60);
    switch (rng() % 4) {
      case 0:
      case 1: {
        std::vector<Value> p{Value::integer(id), Value::integer(static_cast<int64_t>(rng() % 3)),
                             std::move(kind_value), Value::text("v" + std::to_string(id)),
                             Value::integer(static_cast<int64_t>(rng() % 3))};
        if (rng() % 6 == 0) p[3] = Value::null();
        if (rng() % 6 == 0) p[4] = Value::null();
        (void)conn.execute_params("INSERT INTO a (id, region, kind, v, n) VALUES ($1, $2, $3, $4, $5)", p);
        break;
      }
      case 2:
        (void)conn.execute_params("UPDATE a SET n = $2, kind = $3 WHERE id = $1",
                                  std::vector<Value>{Value::integer(id), Value::integer(static_cast<int64_t>(rng() % 3)),
                                                     std::move(kind_value)});
        break;
      default:
        (void)conn.execute_params("DELETE FROM a WHERE id = $1", std::vector<Value>{Value::integer(id)});
        break;
    }
  }
  void compare(std::mt19937_64& rng, int reads, const std::string& where) {
    for (int i = 0; i < reads; ++i) {
      const Read& chosen = kReads[rng() % std::size(kReads)];
      const std::vector<Value> p = params(rng, chosen);
      const std::string want = render(plain_->execute_params(chosen.sql, p), true);
      EXPECT_EQ(render(compiled_->execute_params(chosen.sql, p), true), want) << chosen.sql << " " << where;
    }
  }
};

TEST_F(PointAndNewestReadTest, AnswersEqualTheGeneralRoadAcrossWritesRollbacksAndCatalogChanges) {
  exec("CREATE TABLE a (id INTEGER PRIMARY KEY, region INTEGER, kind TEXT, v TEXT, n INTEGER)");
  exec("CREATE INDEX a_region_kind ON a (region, kind)");
  exec("CREATE UNIQUE INDEX a_v ON a (v)");
  const uint64_t seed = ::testing::UnitTest::GetInstance()->random_seed() + 20261218;
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int i = 0; i < 40; ++i) write(*plain_, rng, kind(rng));
  // The compiled roads answered: key lookups and ordered index reads.
  auto& c = compiled_counters();
  const uint64_t lookups = read(c.key_lookups);
  const uint64_t scans = read(c.planned_scans);
  for (int round = 0; round < 12; ++round) {
    const std::string where = "round " + std::to_string(round);
    compare(rng, 30, where);
    switch (round % 6) {
      case 0:
        // Writes through the compiling connection itself.
        for (int i = 0; i < 3; ++i) write(*compiled_, rng, kind(rng));
        break;
      case 1: {
        // Reads inside the compiling connection's own transaction, then
        // writes it rolls back: no later read may see them.
        ASSERT_TRUE(compiled_->execute("BEGIN"));
        compare(rng, 5, where + " in transaction");
        for (int i = 0; i < 4; ++i) write(*compiled_, rng, kind(rng));
        ASSERT_TRUE(compiled_->execute("ROLLBACK"));
        break;
      }
      case 2: exec("DROP INDEX a_region_kind"); break;
      case 3: exec("CREATE INDEX a_region_kind ON a (region, kind)"); break;
      case 4: exec("ALTER TABLE a ADD COLUMN z" + std::to_string(round) + " INTEGER DEFAULT 3"); break;
      default:
        for (int i = 0; i < 5; ++i) write(*plain_, rng, kind(rng));
        break;
    }
  }
  EXPECT_GT(read(c.key_lookups), lookups);
  EXPECT_GT(read(c.planned_scans), scans);
}

}  // namespace
}  // namespace dz::sql::testing
