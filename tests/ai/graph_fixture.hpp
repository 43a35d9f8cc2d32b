// A fresh in-memory database with a memory engine and a plaintext region
// "r" (mock embedder, 8 dimensions), a belief graph over it, and helpers to
// reach the region's rows behind the graph's back (tampering, seeding).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ai/graph/belief_graph.hpp"
#include "core/builder.hpp"
#include "core/in_memory.hpp"
#include "json/json_reader.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/embed/mock_embedder.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/engine/region_table_versions.hpp"
#include "sql/connection/connection.hpp"

namespace dz::ai::testing {

template <class R>
std::string outcome(const R& r) {
  return r ? "ok" : r.error().display();
}

// The rows of one statement on a fresh connection; a failure fails the test
// and gives no rows.
inline sql::QueryResult run_sql(const std::shared_ptr<core::DatabaseHandle>& db, std::string_view statement) {
  auto conn = sql::Connection::open(db);
  EXPECT_TRUE(conn);
  if (!conn) return sql::QueryResult{};
  auto r = (*conn)->query(statement, {});
  EXPECT_TRUE(r) << statement << ": " << (r ? "" : r.error().display());
  return r ? std::move(*r) : sql::QueryResult{};
}

// A new database file at `file` (fast key derivation, no sync) that keeps
// region keys, which encrypted regions need; a failure fails the test and
// gives null.
inline std::shared_ptr<core::DatabaseHandle> create_region_key_database(const std::filesystem::path& file) {
  core::DatabaseBuilder b(file.string());
  b.argon2_profile(storage::Argon2Profile::Iot);
  const std::string pass = "k";
  b.passphrase(std::span(reinterpret_cast<const uint8_t*>(pass.data()), pass.size()));
  b.sync_mode(txn::SyncMode::Off);
  b.region_keys(true);
  auto db = std::move(b).create();
  EXPECT_TRUE(db) << db.error().display();
  return db ? *db : nullptr;
}

// A check that passes on every count: provenance, constraints, a drift
// bound of 3.
inline CoInstantiationCheck passing_check(std::string action, int64_t goal, int64_t self) {
  CoInstantiationCheck c;
  c.action_id = std::move(action);
  c.goal_ref = goal;
  c.self_model_ref = self;
  c.has_provenance = true;
  c.constraints_satisfied = true;
  c.drift_bound = 3;
  return c;
}

inline json::JsonValue json_of(std::string_view text) {
  auto v = json::json_from_str(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::JsonValue();
}

// An in-memory database with the fast key-derivation profile, as every
// graph test opens one.
inline std::shared_ptr<core::DatabaseHandle> create_test_database() {
  core::DatabaseBuilder b("");
  b.argon2_profile(storage::Argon2Profile::Iot);
  const std::string pass = "k";
  b.passphrase(std::span(reinterpret_cast<const uint8_t*>(pass.data()), pass.size()));
  auto db = core::create_in_memory(b);
  EXPECT_TRUE(db) << db.error().display();
  return db ? *db : nullptr;
}

// Embeds like the mock until its allowance is spent, then fails every call.
class FailingEmbedder final : public mem::Embedder {
 public:
  explicit FailingEmbedder(int allowance) : left_(allowance) {}
  uint64_t dim() const override { return 8; }
  mem::EmbeddingMetric metric() const override { return mem::EmbeddingMetric::Cosine; }
  std::string_view model_id() const override { return mem::MockEmbedder::kModelId; }
  Result<std::vector<mem::Embedding>, mem::EmbedError> embed_with_cancel(std::span<const std::string_view> texts,
                                                                         const CancelFlag& cancel) const override {
    if (left_.fetch_sub(1) <= 0) return fail(mem::EmbedError::backend("embedder down"));
    return inner_.embed_with_cancel(texts, cancel);
  }

 private:
  mem::MockEmbedder inner_{8, mem::EmbeddingMetric::Cosine};
  mutable std::atomic<int> left_;
};

class GraphTest : public ::testing::Test {
 public:
  // The plaintext atom table of 8-dimensional cosine regions.
  static constexpr std::string_view kAtomTable = "memory_atoms_d8_cosine";

  void SetUp() override {
    db_ = create_test_database();
    ASSERT_NE(db_, nullptr);
    auto engine = mem::MemoryEngine::open(db_);
    ASSERT_TRUE(engine) << engine.error().display();
    engine_ = *engine;
    auto region = engine_->create_region("r", std::make_shared<mem::MockEmbedder>(8, mem::EmbeddingMetric::Cosine));
    ASSERT_TRUE(region) << region.error().display();
    graph_ = std::make_unique<BeliefGraph>("r", engine_);
  }

  BeliefGraph& g() { return *graph_; }

  // What `work` did, counted rather than timed: memory statements run, table
  // entries visited (the transaction manager's read counter) and commits.
  struct Work {
    uint64_t statements = 0, entries = 0, commits = 0;
    uint64_t region_versions = 0;  // snapshots opened to learn the version of memory_regions
  };
  Work measure(const std::function<void()>& work) {
    const uint64_t statements = mem::memory_statements_run();
    const uint64_t entries = db_->manager().scanned_entries();
    const uint64_t commits = db_->manager().generation();
    const uint64_t versions = mem::region_table_versions_read();
    work();
    return {mem::memory_statements_run() - statements, db_->manager().scanned_entries() - entries,
            db_->manager().generation() - commits, mem::region_table_versions_read() - versions};
  }

  // An atom stored behind the graph's back, of any kind (as a record of the
  // runtime's kinds stands once stored).
  int64_t raw_atom(std::string kind, std::string text, std::string_view payload_json, bool immutable = false) {
    mem::AtomInput a;
    a.agent_record = true;
    a.kind = std::move(kind);
    a.text = std::move(text);
    a.payload = json_of(payload_json);
    a.immutable = immutable;
    auto id = mem::remember(*engine_, "r", a, {}, nullptr);
    EXPECT_TRUE(id) << payload_json << ": " << id.error().display();
    return id ? *id : -1;
  }
  // Many atoms in one transaction.
  std::vector<int64_t> raw_batch(std::string kind, std::string_view payload_json, size_t n) {
    std::vector<mem::AtomInput> atoms(n);
    for (size_t i = 0; i < n; ++i) {
      atoms[i].agent_record = true;
      atoms[i].kind = kind;
      atoms[i].text = kind + " " + std::to_string(i);
      atoms[i].payload = json_of(payload_json);
    }
    auto ids = mem::remember_batch(*engine_, "r", atoms);
    EXPECT_TRUE(ids) << ids.error().display();
    return ids ? *ids : std::vector<int64_t>{};
  }
  // The stored payload text of an atom, as the engine hands it back.
  std::string payload_text(int64_t id) {
    auto r = sql("SELECT CAST(payload AS TEXT) FROM " + std::string(kAtomTable) + " WHERE id = " + std::to_string(id));
    return r.rows.empty() ? std::string("<none>") : std::string(r.rows[0][0].as_text());
  }
  std::optional<mem::AtomHit> atom(int64_t id) {
    auto hit = mem::fetch_one(*engine_, "r", id);
    EXPECT_TRUE(hit) << hit.error().display();
    return hit ? *hit : std::nullopt;
  }
  sql::QueryResult sql(std::string_view statement) { return run_sql(db_, statement); }
  void exec(std::string_view statement) {
    auto conn = sql::Connection::open(db_);
    ASSERT_TRUE(conn);
    auto r = (*conn)->execute(statement);
    ASSERT_TRUE(r) << statement << ": " << r.error().display();
  }

  std::shared_ptr<core::DatabaseHandle> db_;
  std::shared_ptr<mem::MemoryEngine> engine_;
  std::unique_ptr<BeliefGraph> graph_;
};

}  // namespace dz::ai::testing
