#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "write_fixture.hpp"

namespace dz::sql::write_testing {
namespace {

using Rows = std::vector<std::vector<Value>>;

// Seeded rows (a INTEGER, b TEXT, c REAL): long texts kept out of line,
// NULLs, and with `null_b_at`, a NULL b at that row only.
Rows seeded_rows(std::mt19937& rng, size_t count, std::optional<size_t> null_b_at) {
  Rows rows;
  for (size_t i = 0; i < count; ++i) {
    std::string b(rng() % 20 == 0 ? 3000 : 1 + rng() % 12, 'a');
    for (char& ch : b) ch = static_cast<char>('a' + rng() % 26);
    rows.push_back({rng() % 9 == 0 ? N() : I(static_cast<int64_t>(rng() % 100000) - 5000),
                    null_b_at == i ? N() : T(b),
                    rng() % 7 == 0 ? N() : Value::real(static_cast<double>(rng() % 1000) / 8)});
  }
  return rows;
}

// The rows as one multi-row VALUES statement and its parameters.
std::pair<std::string, std::vector<Value>> values_insert(std::string_view table, const Rows& rows) {
  std::string sql = "INSERT INTO " + std::string(table) + " VALUES ";
  std::vector<Value> params;
  for (size_t i = 0; i < rows.size(); ++i) {
    sql += i == 0 ? "(" : ", (";
    for (size_t c = 0; c < rows[i].size(); ++c) {
      params.push_back(rows[i][c]);
      sql += (c == 0 ? "$" : ", $") + std::to_string(params.size());
    }
    sql += ")";
  }
  return {sql, params};
}

std::string outcome(Result<ExecutionResult, SqlError> r) {
  return r ? std::to_string(r->affected()) + " rows" : r.error().display();
}

struct Entry {
  std::vector<uint8_t> key;
  std::vector<uint8_t> value;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> stored_entries(WriteFixture& f, std::string_view table) {
  std::vector<Entry> out;
  auto r = f.txn().table_for_each<SqlError>(table, [&](txn::ByteView key, txn::ByteView value) -> Result<void, SqlError> {
    out.push_back(Entry{{key.begin(), key.end()}, {value.begin(), value.end()}});
    return {};
  });
  EXPECT_TRUE(r) << r.error().display();
  return out;
}

// INSERT ... SELECT into a keyless table puts its rows as runs; a VALUES
// statement of the same rows puts them one by one. Both databases take the
// same statements otherwise, so the target's generated keys, stored bytes,
// tree (root, depth, last leaf) and every outcome, a row failing past the
// first run among them, must be equal.
TEST(InsertRuns, RunsStoreWhatOnePutPerRowStores) {
  const uint32_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261226u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  install_test_select();
  const struct {
    std::string_view target;
  } cases[] = {
      {"CREATE TABLE t (a INTEGER, b TEXT, c REAL)"},
      {"CREATE TABLE t (a INTEGER, b TEXT NOT NULL, c REAL)"},
      {"CREATE TABLE t (a TEXT, b TEXT, c INTEGER)"},
      {"CREATE TABLE t (a INTEGER, b TEXT, c REAL) STRICT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target));
    std::mt19937 rng(seed);
    const Rows ok = seeded_rows(rng, 300 + rng() % 500, std::nullopt);
    const Rows with_null = seeded_rows(rng, 600, 256 + rng() % 300);
    WriteFixture runs;
    WriteFixture single;
    for (WriteFixture* f : {&runs, &single}) {
      f->create_table("CREATE TABLE ok (a INTEGER, b TEXT, c REAL)");
      f->create_table("CREATE TABLE s (a INTEGER, b TEXT, c REAL)");
      f->create_table(c.target);
      for (const auto& [name, rows] : {std::pair{"ok", &ok}, std::pair{"s", &with_null}}) {
        auto [sql, params] = values_insert(name, *rows);
        ASSERT_EQ(outcome(f->run(sql, params)), std::to_string(rows->size()) + " rows");
      }
    }
    for (const auto& [source, rows] : {std::pair{"ok", &ok}, std::pair{"s", &with_null}, std::pair{"ok", &ok}}) {
      SCOPED_TRACE(std::string("from ") + source);
      const std::string by_runs = outcome(runs.run("INSERT INTO t SELECT * FROM " + std::string(source)));
      auto [sql, params] = values_insert("t", *rows);
      EXPECT_EQ(by_runs, outcome(single.run(sql, params)));
      EXPECT_TRUE(stored_entries(runs, "t") == stored_entries(single, "t"));
      const txn::TreeMeta* a = runs.txn().table_meta("t");
      const txn::TreeMeta* b = single.txn().table_meta("t");
      ASSERT_TRUE(a != nullptr && b != nullptr);
      EXPECT_EQ(a->root, b->root);
      EXPECT_EQ(a->depth, b->depth);
      EXPECT_EQ(a->entry_count, b->entry_count);
      EXPECT_EQ(a->append_leaf, b->append_leaf);
    }
  }
}

}  // namespace
}  // namespace dz::sql::write_testing
