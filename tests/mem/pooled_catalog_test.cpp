// A pooled connection is handed out with its catalog confirmed at the
// newest commit. After the engine's own commit the shared record of that
// commit confirms it without a snapshot; after any other change (a table
// made, altered or dropped by another connection, rows changed by plain
// SQL) the reads must still see exactly what was committed.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mem/atoms/atom_operations.hpp"
#include "mem/engine/engine_connection.hpp"
#include "mem_fixture.hpp"
#include "sql/connection/catalog_access.hpp"

namespace dz::mem::testing {
namespace {

using M = EmbeddingMetric;

constexpr const char* kTable = "memory_atoms_d8_cosine";

class PooledCatalog : public MemEngineTest {
 protected:
  void SetUp() override {
    MemEngineTest::SetUp();
    ASSERT_TRUE(e_->create_region("r", E(8, M::Cosine, "m1")));
  }
  std::optional<int64_t> note(const std::string& kind, const std::string& text) {
    AtomInput atom;
    atom.kind = kind;
    atom.text = text;
    auto id = remember(*e_, "r", atom, {}, nullptr);
    EXPECT_TRUE(id) << outcome(id);
    return id ? std::optional<int64_t>(*id) : std::nullopt;
  }
  // Runs `sql` on `c`, "ok" or the error's text.
  static std::string exec(sql::Connection& c, const std::string& sql) {
    auto r = c.execute(sql);
    return r ? "ok" : r.error().display();
  }
};

// The oracle: each live atom's kind and text by id, and the scratch tables
// with their column counts.
struct Oracle {
  std::map<int64_t, std::pair<std::string, std::string>> atoms;
  std::map<std::string, size_t> tables;

  std::optional<int64_t> last_of(const std::string& kind) const {
    for (auto it = atoms.rbegin(); it != atoms.rend(); ++it) {
      if (it->second.first == kind) return it->first;
    }
    return std::nullopt;
  }
  std::vector<int64_t> newest_of(const std::string& kind, size_t limit) const {
    std::vector<int64_t> out;
    for (auto it = atoms.rbegin(); it != atoms.rend() && out.size() < limit; ++it) {
      if (it->second.first == kind) out.insert(out.begin(), it->first);
    }
    return out;
  }
};

TEST_F(PooledCatalog, InterleavedWritesAndReadsMatchTheOracle) {
  std::mt19937 rng(20261217);
  Oracle oracle;
  auto other = conn();
  ASSERT_NE(other, nullptr);
  const char* kinds[] = {"note", "todo"};
  int next_table = 0;
  auto pick_atom = [&]() -> std::optional<int64_t> {
    if (oracle.atoms.empty()) return std::nullopt;
    auto it = oracle.atoms.begin();
    std::advance(it, static_cast<long>(rng() % oracle.atoms.size()));
    return it->first;
  };
  for (int step = 0; step < 240; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const std::string kind = kinds[rng() % 2];
    switch (rng() % 9) {
      case 0:
      case 1: {  // the engine's own commit
        const std::string text = "t" + std::to_string(step);
        std::optional<int64_t> id = note(kind, text);
        ASSERT_TRUE(id);
        oracle.atoms[*id] = {kind, text};
        break;
      }
      case 2: {  // rows changed by plain SQL from another connection
        std::optional<int64_t> id = pick_atom();
        if (!id) break;
        const std::string text = "sql" + std::to_string(step);
        ASSERT_EQ(exec(*other, std::string("UPDATE ") + kTable + " SET text_content = '" + text +
                                   "' WHERE id = " + std::to_string(*id)),
                  "ok");
        oracle.atoms[*id].second = text;
        break;
      }
      case 3: {  // an atom deleted by plain SQL, inside an explicit transaction
        std::optional<int64_t> id = pick_atom();
        if (!id) break;
        ASSERT_EQ(exec(*other, "BEGIN"), "ok");
        ASSERT_EQ(exec(*other, std::string("DELETE FROM ") + kTable + " WHERE id = " + std::to_string(*id)), "ok");
        ASSERT_EQ(exec(*other, "COMMIT"), "ok");
        oracle.atoms.erase(*id);
        break;
      }
      case 4: {  // a table made, altered or dropped by another connection
        if (oracle.tables.empty() || rng() % 3 == 0) {
          const std::string name = "scratch_" + std::to_string(next_table++);
          const bool explicit_txn = rng() % 2 == 0;
          if (explicit_txn) {
            ASSERT_EQ(exec(*other, "BEGIN"), "ok");
          }
          ASSERT_EQ(exec(*other, "CREATE TABLE " + name + " (a INTEGER)"), "ok");
          if (explicit_txn) {
            ASSERT_EQ(exec(*other, "COMMIT"), "ok");
          }
          oracle.tables[name] = 1;
        } else {
          auto it = oracle.tables.begin();
          std::advance(it, static_cast<long>(rng() % oracle.tables.size()));
          if (rng() % 2 == 0) {
            ASSERT_EQ(exec(*other, "ALTER TABLE " + it->first + " ADD COLUMN c" + std::to_string(step) + " TEXT"),
                      "ok");
            ++it->second;
          } else {
            ASSERT_EQ(exec(*other, "DROP TABLE " + it->first), "ok");
            oracle.tables.erase(it);
          }
        }
        break;
      }
      case 5: {  // one atom by id, present or gone
        std::optional<int64_t> id = pick_atom();
        const int64_t probe = id ? *id : 1;
        auto hit = fetch_one(*e_, "r", probe);
        ASSERT_TRUE(hit) << outcome(hit);
        auto expected = oracle.atoms.find(probe);
        ASSERT_EQ(hit->has_value(), expected != oracle.atoms.end());
        if (*hit) {
          EXPECT_EQ((*hit)->text, expected->second.second);
        }
        break;
      }
      case 6: {  // the newest of a kind
        auto hit = fetch_last(*e_, "r", kind);
        ASSERT_TRUE(hit) << outcome(hit);
        std::optional<int64_t> expected = oracle.last_of(kind);
        ASSERT_EQ(hit->has_value(), expected.has_value());
        if (*hit) {
          EXPECT_EQ((*hit)->id, *expected);
          EXPECT_EQ((*hit)->text, oracle.atoms.at(*expected).second);
        }
        break;
      }
      case 7: {  // the newest few of a kind
        FetchOptions options;
        options.kind = kind;
        options.limit = 1 + rng() % 5;
        options.newest = true;
        auto hits = fetch(*e_, "r", options);
        ASSERT_TRUE(hits) << outcome(hits);
        std::vector<int64_t> ids;
        for (const AtomHit& h : *hits) {
          ids.push_back(h.id);
          EXPECT_EQ(h.text, oracle.atoms.at(h.id).second);
        }
        EXPECT_EQ(ids, oracle.newest_of(kind, options.limit));
        break;
      }
      case 8: {  // what a pooled connection's catalog holds, as a snapshot would give it
        auto pooled = e_->connect();
        ASSERT_TRUE(pooled) << outcome(pooled);
        for (int t = 0; t < next_table; ++t) {
          const std::string name = "scratch_" + std::to_string(t);
          std::optional<sql::TableSchema> table = (*pooled)->table_schema(name);
          auto expected = oracle.tables.find(name);
          ASSERT_EQ(table.has_value(), expected != oracle.tables.end()) << name;
          if (table) {
            EXPECT_EQ(table->columns.size(), expected->second) << name;
          }
        }
        break;
      }
    }
  }
}

// The reads after the engine's own commit take their connection with no
// snapshot for its catalog; a table made by another connection since is
// learnt from one.
TEST_F(PooledCatalog, ReadsAfterAWriteOpenNoCatalogSnapshot) {
  ASSERT_TRUE(note("note", "first"));
  auto other = conn();
  ASSERT_NE(other, nullptr);
  for (int i = 0; i < 3; ++i) {
    const std::string text = "note " + std::to_string(i);
    std::optional<int64_t> id = note("note", text);
    ASSERT_TRUE(id);
    const uint64_t before = sql::catalog_refresh_snapshots();
    auto last = fetch_last(*e_, "r", "note");
    ASSERT_TRUE(last && *last) << outcome(last);
    EXPECT_EQ((*last)->text, text);
    auto one = fetch_one(*e_, "r", *id);
    ASSERT_TRUE(one && *one) << outcome(one);
    FetchOptions options;
    options.kind = "note";
    ASSERT_TRUE(fetch(*e_, "r", options));
    EXPECT_EQ(sql::catalog_refresh_snapshots() - before, 0u);

    ASSERT_EQ(exec(*other, "CREATE TABLE made_" + std::to_string(i) + " (a INTEGER)"), "ok");
    const uint64_t after_ddl = sql::catalog_refresh_snapshots();
    auto pooled = e_->connect();
    ASSERT_TRUE(pooled) << outcome(pooled);
    EXPECT_TRUE((*pooled)->table_schema("made_" + std::to_string(i)).has_value());
    EXPECT_EQ(sql::catalog_refresh_snapshots() - after_ddl, 1u);
  }
}

}  // namespace
}  // namespace dz::mem::testing
