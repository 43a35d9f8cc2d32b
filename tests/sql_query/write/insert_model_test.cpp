// Random INSERT and upsert statements against an ordered-map model of the
// table: counts, RETURNING rows, refusals and the final contents must agree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <map>
#include <random>

#include "write_fixture.hpp"

namespace dz::sql::write_testing {
namespace {

struct ModelRow {
  int64_t u;
  int64_t n;
};

struct Model {
  std::map<int64_t, ModelRow> rows;

  std::optional<int64_t> owner_of_u(int64_t u) const {
    for (const auto& [k, r] : rows) {
      if (r.u == u) return k;
    }
    return std::nullopt;
  }
};

enum class Conflict { None, NothingAny, NothingKey, UpdateKey, UpdateU };

TEST(InsertModel, RandomUpsertsAgreeWithAnOrderedMap) {
  const uint32_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  WriteFixture f;
  f.create_table("CREATE TABLE kv (k INTEGER PRIMARY KEY, u INTEGER UNIQUE, n INTEGER NOT NULL CHECK (n < 40), "
              "g INTEGER GENERATED ALWAYS AS (n * 2) STORED)");
  Model model;
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int step = 0; step < 300; ++step) {
    const int nrows = pick(1, 4);
    std::vector<std::array<int64_t, 3>> proposed;
    std::string sql = "INSERT INTO kv VALUES ";
    for (int i = 0; i < nrows; ++i) {
      proposed.push_back({pick(1, 12), pick(1, 12), pick(-5, 12)});
      if (i) sql += ", ";
      sql += "(" + std::to_string(proposed.back()[0]) + ", " + std::to_string(proposed.back()[1]) + ", " +
             std::to_string(proposed.back()[2]) + ")";
    }
    const auto conflict = static_cast<Conflict>(pick(0, 4));
    switch (conflict) {
      case Conflict::None: break;
      case Conflict::NothingAny: sql += " ON CONFLICT DO NOTHING"; break;
      case Conflict::NothingKey: sql += " ON CONFLICT (k) DO NOTHING"; break;
      case Conflict::UpdateKey: sql += " ON CONFLICT (k) DO UPDATE SET n = n + excluded.n WHERE n < 20"; break;
      case Conflict::UpdateU: sql += " ON CONFLICT (u) DO UPDATE SET n = excluded.n * 2"; break;
    }
    sql += " RETURNING k, u, n, g";

    // The model applies the rows one by one, in order.
    Model next = model;
    std::vector<std::array<int64_t, 3>> returned;
    bool failed = false;
    for (const auto& [k, u, n] : proposed) {
      const bool key_taken = next.rows.contains(k);
      const std::optional<int64_t> u_owner = next.owner_of_u(u);
      if (!key_taken && !u_owner) {
        next.rows[k] = {u, n};
        returned.push_back({k, u, n});
        continue;
      }
      // A target index is asked before the row is written; otherwise the
      // key is written first, so a taken key is the collision seen.
      if (conflict == Conflict::UpdateU && u_owner) {
        ModelRow& r = next.rows[*u_owner];
        r.n = n * 2;
        returned.push_back({*u_owner, r.u, r.n});
        continue;
      }
      const bool on_key = key_taken;
      if (conflict == Conflict::NothingAny) continue;
      if (conflict == Conflict::NothingKey && on_key) continue;
      if (conflict == Conflict::UpdateKey && on_key) {
        ModelRow& r = next.rows[k];
        if (r.n >= 20) continue;
        r.n += n;
        if (r.n >= 40) {
          failed = true;
          break;
        }
        returned.push_back({k, r.u, r.n});
        continue;
      }
      failed = true;
      break;
    }

    auto r = f.run(sql);
    ASSERT_EQ(!r, failed) << sql << (r ? "" : " -> " + r.error().display());
    if (!r) continue;
    model = std::move(next);
    std::vector<std::array<int64_t, 3>> got;
    for (const Row& row : r->query().rows) {
      got.push_back({row[0].as_integer(), row[1].as_integer(), row[2].as_integer()});
      ASSERT_EQ(row[3].as_integer(), 2 * row[2].as_integer()) << sql;
    }
    ASSERT_EQ(got, returned) << sql;
  }
  std::vector<std::vector<Value>> expected;
  for (const auto& [k, r] : model.rows) expected.push_back({I(k), I(r.u), I(r.n), I(2 * r.n)});
  EXPECT_EQ(show(f.rows("kv")), show(expected));
  EXPECT_EQ(f.entries("__idx_kv___uq_kv_u"), model.rows.size());
}

}  // namespace
}  // namespace dz::sql::write_testing
