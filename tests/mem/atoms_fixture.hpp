// A fresh database with region keys and a memory engine holding a plaintext
// region "r" and an encrypted region "e" (8 dimensions, cosine), plus an
// embedder whose answers a test scripts.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/builder.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/embed/mock_embedder.hpp"
#include "mem/engine/memory_engine.hpp"
#include "sql/connection/connection.hpp"

namespace dz::mem::testing {

namespace fs = std::filesystem;

// Embeds like the mock unless a test installs its own answer.
class ScriptedEmbedder final : public Embedder {
 public:
  explicit ScriptedEmbedder(uint64_t dim) : mock_(dim, EmbeddingMetric::Cosine) {}
  uint64_t dim() const override { return mock_.dim(); }
  EmbeddingMetric metric() const override { return mock_.metric(); }
  std::string_view model_id() const override { return MockEmbedder::kModelId; }
  Result<std::vector<Embedding>, EmbedError> embed_with_cancel(std::span<const std::string_view> texts,
                                                              const CancelFlag& cancel) const override {
    calls.fetch_add(1);
    last_texts.assign(texts.begin(), texts.end());
    if (answer) return answer(texts);
    return mock_.embed_with_cancel(texts, cancel);
  }

  std::function<Result<std::vector<Embedding>, EmbedError>(std::span<const std::string_view>)> answer;
  mutable std::atomic<int> calls{0};
  mutable std::vector<std::string> last_texts;

 private:
  MockEmbedder mock_;
};

class AtomsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "dz-atoms-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    open_database(true);
    embedder_ = std::make_shared<ScriptedEmbedder>(8);
    ASSERT_TRUE(engine_->create_region("r", embedder_));
    ASSERT_TRUE(engine_->create_encrypted_region("e", embedder_));
  }
  void TearDown() override {
    engine_.reset();
    db_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void open_database(bool create) {
    core::DatabaseBuilder b((dir_ / "atoms.db").string());
    b.argon2_profile(storage::Argon2Profile::Iot);
    const std::string pass = "k";
    b.passphrase(std::span(reinterpret_cast<const uint8_t*>(pass.data()), pass.size()));
    b.sync_mode(txn::SyncMode::Off);
    b.region_keys(true);
    auto h = create ? std::move(b).create() : std::move(b).open();
    ASSERT_TRUE(h) << h.error().display();
    db_ = *h;
    auto e = MemoryEngine::open(db_);
    ASSERT_TRUE(e) << e.error().display();
    engine_ = *e;
  }
  void reopen() {
    engine_.reset();
    db_.reset();
    open_database(false);
    ASSERT_TRUE(engine_->attach_existing_region("r", embedder_, CancelFlag(), false));
    ASSERT_TRUE(engine_->attach_existing_region("e", embedder_, CancelFlag(), false));
  }

  std::unique_ptr<sql::Connection> sql() {
    auto c = sql::Connection::open(db_);
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  // Runs a statement; "ok" or the error text.
  std::string exec(std::string_view statement) {
    auto r = sql()->execute(statement);
    return r ? "ok" : r.error().display();
  }
  sql::QueryResult rows(std::string_view select) {
    auto r = sql()->query(select, {});
    EXPECT_TRUE(r) << select << ": " << (r ? "" : r.error().display());
    return r ? std::move(*r) : sql::QueryResult{};
  }
  int64_t count(std::string_view select) {
    auto r = rows(select);
    return r.rows.empty() ? -1 : r.rows[0][0].as_integer();
  }

  static AtomInput atom(std::string text, std::string kind = "f") {
    AtomInput a;
    a.kind = std::move(kind);
    a.text = std::move(text);
    return a;
  }
  // Atoms of kind "f" with texts "t1".."tn".
  std::vector<int64_t> remember_n(std::string_view region, int n, std::string kind = "f") {
    std::vector<int64_t> ids;
    for (int i = 1; i <= n; ++i) {
      auto id = remember(*engine_, region, atom("t" + std::to_string(i), kind), {}, nullptr);
      EXPECT_TRUE(id) << id.error().display();
      ids.push_back(id ? *id : -1);
    }
    return ids;
  }
  static std::vector<int64_t> ids_of(const std::vector<AtomHit>& hits) {
    std::vector<int64_t> out;
    for (const auto& h : hits) out.push_back(h.id);
    return out;
  }
  template <class T>
  static std::string error_of(const Result<T, MemoryError>& r) {
    return r ? "ok" : r.error().display();
  }

  fs::path dir_;
  std::shared_ptr<core::DatabaseHandle> db_;
  std::shared_ptr<MemoryEngine> engine_;
  std::shared_ptr<ScriptedEmbedder> embedder_;
};

}  // namespace dz::mem::testing
