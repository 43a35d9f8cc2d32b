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
#include "mem/engine/atom_tables.hpp"
#include "mem/engine/engine_shared.hpp"
#include "mem/sealed/sealed_atom.hpp"
#include "storage/crypto/keys.hpp"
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
    add_region("r", 1, false);
    add_region("e", 2, true);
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
  // A region row, its atom table and its attachment in this engine, made
  // directly (with the key slot an encrypted region's row names).
  void add_region(std::string name, int64_t id, bool encrypted) {
    auto conn = sql();
    ASSERT_EQ(exec("BEGIN", *conn), "ok");
    AttachedRegion entry;
    entry.embedder = embedder_;
    entry.model_id = std::make_shared<const std::string>(embedder_->model_id());
    entry.cache_slot = std::make_shared<SealedCacheSlot>();
    entry.max_atom_id = std::make_shared<std::atomic<int64_t>>(0);
    entry.region_id = id;
    entry.dim = 8;
    std::string rsk = "NULL, NULL";
    if (encrypted) {
      storage::Key32 content = storage::random_key32();
      auto slot = db_->store_region_key(static_cast<uint64_t>(id), storage::wrap_key32(content, content));
      ASSERT_TRUE(slot);
      rsk = std::to_string(slot->first) + ", " + std::to_string(slot->second);
      entry.atom_wrap_key = std::make_shared<const storage::Key32>(storage::derive_atom_wrap_key(content));
      entry.identity_mac_key = std::make_shared<const storage::Key32>(storage::derive_identity_mac(content));
    }
    ASSERT_EQ(exec("INSERT INTO memory_regions (id, name, embedding_dim, embedding_metric, model_id, encrypted, "
                   "rsk_slot, rsk_gen, created_at) VALUES (" + std::to_string(id) + ", '" + name + "', 8, 'cosine', '" +
                       std::string(embedder_->model_id()) + "', " + (encrypted ? "1" : "0") + ", " + rsk + ", 0)",
                   *conn),
              "ok");
    ASSERT_TRUE(ensure_atom_table(*conn, 8, EmbeddingMetric::Cosine, encrypted));
    ASSERT_EQ(exec("COMMIT", *conn), "ok");
    engine_->shared()->bind(name, std::move(entry)).reset();
  }

  std::unique_ptr<sql::Connection> sql() {
    auto c = sql::Connection::open(db_);
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  // Runs a statement; "ok" or the error text.
  std::string exec(std::string_view statement) { return exec(statement, *sql()); }
  static std::string exec(std::string_view statement, sql::Connection& conn) {
    auto r = conn.execute(statement);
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

  // Whether the SQL layer reads inside an explicit write transaction, which
  // every memory write needs; the write tests wait for it.
  bool writes_supported() {
    auto conn = sql();
    if (exec("BEGIN", *conn) != "ok") return false;
    const bool ok = conn->query("SELECT 1", {}).has_value();
    (void)conn->execute("ROLLBACK");
    return ok;
  }

  // Rows written directly, as a writer would have stored them.
  void seed_plain(int64_t id, std::string kind, std::string text, std::string payload_json,
                  std::optional<int64_t> expires_at = std::nullopt, int64_t region_id = 1) {
    std::vector<sql::Value> params{sql::Value::integer(id), sql::Value::integer(region_id), sql::Value::text(kind),
                                   sql::Value::vector(std::vector<float>(8, 0.5f)), sql::Value::text(payload_json),
                                   sql::Value::text(text),
                                   expires_at ? sql::Value::timestamp(*expires_at) : sql::Value::null(),
                                   sql::Value::timestamp(1000)};
    auto r = sql()->execute_params(
        "INSERT INTO memory_atoms_d8_cosine (id, region_id, kind, embedding, payload, text_content, score, "
        "confidence, access_count, immutable, created_at, accessed_at, expires_at) VALUES ($1, $2, $3, $4, $5, $6, "
        "0.5, 1, 0, 0, $8, $8, $7)",
        params);
    ASSERT_TRUE(r) << r.error().display();
  }
  // Returns the key slot.
  uint32_t seed_sealed(int64_t id, std::string kind, std::string text, std::string payload_json,
                       std::optional<int64_t> expires_at = std::nullopt) {
    auto region = engine_->resolve_region("e");
    EXPECT_TRUE(region);
    SealedPayload sealed = seal_atom(*region->atom_wrap_key, id, std::vector<float>(8, 0.5f), text, payload_json);
    auto slot = db_->store_atom_key(static_cast<uint64_t>(id), sealed.wrapped_key);
    EXPECT_TRUE(slot);
    std::vector<sql::Value> params{sql::Value::integer(id), sql::Value::integer(2), sql::Value::text(kind),
                                   sql::Value::blob(sealed.sealed), sql::Value::integer(slot->first),
                                   sql::Value::integer(static_cast<int64_t>(slot->second)),
                                   expires_at ? sql::Value::timestamp(*expires_at) : sql::Value::null(),
                                   sql::Value::timestamp(1000)};
    auto r = sql()->execute_params(
        "INSERT INTO memory_atoms_d8_cosine_enc (id, region_id, kind, sealed, key_slot, key_gen, score, confidence, "
        "access_count, immutable, created_at, accessed_at, expires_at) VALUES ($1, $2, $3, $4, $5, $6, 0.5, 1, 0, 0, "
        "$8, $8, $7)",
        params);
    EXPECT_TRUE(r) << r.error().display();
    return slot->first;
  }
  // Erases one sealed atom's key, as forgetting does.
  void erase_key(int64_t id) {
    auto r = rows("SELECT key_slot, key_gen FROM memory_atoms_d8_cosine_enc WHERE id = " + std::to_string(id));
    ASSERT_EQ(r.rows.size(), 1u);
    EngineLockGuard guard(db_);
    core::CallerContext ctx = guard.context();
    core::KeyBinding b{id, static_cast<uint32_t>(r.rows[0][0].as_integer()), r.rows[0][1].as_integer()};
    ASSERT_TRUE(db_->tombstone_atom_keys(ctx, std::span(&b, 1)));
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

// Tests of the write paths.
class AtomWritesTest : public AtomsTest {
 protected:
  void SetUp() override {
    AtomsTest::SetUp();
    if (!writes_supported()) GTEST_SKIP() << "the SQL layer does not read inside write transactions yet";
  }
};

}  // namespace dz::mem::testing
