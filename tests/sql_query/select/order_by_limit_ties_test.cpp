// ORDER BY ... LIMIT k gives the first k rows of the whole ORDER BY, rows
// tied on every key included: the partial selection keeps ties in input
// order like the full stable sort.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <random>

#include "select_fixture.hpp"

namespace dz::sql::select_test {
namespace {

TEST(OrderByLimitTies, EveryLimitIsAPrefixOfTheWholeOrder) {
  const uint64_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  std::mt19937_64 rng(seed);
  SelectFixture db;
  std::vector<Row> rows;
  // Few distinct keys: long runs of ties, some NULL.
  for (int64_t id = 1; id <= 1500; ++id) {
    rows.push_back({I(id), rng() % 9 == 0 ? N() : I(static_cast<int64_t>(rng() % 4)), T(rng() % 2 ? "a" : "A")});
  }
  db.create_table("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, s TEXT COLLATE NOCASE)", rows);
  for (const char* order : {"g", "g DESC", "s, g DESC", "g + 0", "s"}) {
    const std::vector<std::string> whole = render(db.rows(std::string("SELECT id, g FROM t ORDER BY ") + order));
    for (int i = 0; i < 25; ++i) {
      const size_t k = 1 + rng() % (whole.size() - 1);
      const std::vector<std::string> first =
          render(db.rows(std::string("SELECT id, g FROM t ORDER BY ") + order + " LIMIT " + std::to_string(k)));
      ASSERT_EQ(first, std::vector<std::string>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(k)))
          << order << " LIMIT " << k << " seed " << seed;
    }
  }
}

}  // namespace
}  // namespace dz::sql::select_test
