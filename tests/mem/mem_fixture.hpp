// A fresh encrypted database with region keys in a scratch directory (in
// memory where the system offers a memory file system), the engine opened
// over it, and helpers that run SQL and compare outcomes by display text.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/builder.hpp"
#include "mem/annseg/annseg_record.hpp"
#include "mem/engine/engine_lock_guard.hpp"
#include "mem/embed/mock_embedder.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/engine/memory_sql.hpp"
#include "sql/connection/connection.hpp"
#include "sql/write/table_bookkeeping.hpp"

namespace dz::mem::testing {

namespace fs = std::filesystem;

// "ok" or the error's display text.
template <class R>
std::string outcome(const R& r) {
  return r ? "ok" : r.error().display();
}

// An embedder that reports what it was made with and counts how often the
// catalog asked for each property.
class CountingEmbedder final : public Embedder {
 public:
  CountingEmbedder(uint64_t dim, EmbeddingMetric metric, std::string model)
      : dim_(dim), metric_(metric), model_(std::move(model)) {}
  uint64_t dim() const override {
    ++dim_calls;
    return dim_;
  }
  EmbeddingMetric metric() const override {
    ++metric_calls;
    return metric_;
  }
  std::string_view model_id() const override {
    ++model_calls;
    return model_;
  }
  Result<std::vector<Embedding>, EmbedError> embed_with_cancel(std::span<const std::string_view> texts,
                                                              const CancelFlag& cancel) const override {
    ++embed_calls;
    return MockEmbedder(dim_, metric_).embed_with_cancel(texts, cancel);
  }
  mutable int dim_calls = 0, metric_calls = 0, model_calls = 0, embed_calls = 0;

 private:
  uint64_t dim_;
  EmbeddingMetric metric_;
  std::string model_;
};

inline std::shared_ptr<CountingEmbedder> E(uint64_t dim, EmbeddingMetric metric, std::string model) {
  return std::make_shared<CountingEmbedder>(dim, metric, std::move(model));
}

class MemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "dz-mem-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "P").string();
    auto h = builder(region_keys_).create();
    ASSERT_TRUE(h) << h.error().display();
    db_ = *h;
  }
  void TearDown() override {
    db_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  core::DatabaseBuilder builder(bool region_keys) const {
    core::DatabaseBuilder b(path_);
    b.argon2_profile(storage::Argon2Profile::Iot);
    const std::string pass = "secret";
    b.passphrase(std::span(reinterpret_cast<const uint8_t*>(pass.data()), pass.size()));
    b.sync_mode(txn::SyncMode::Off);
    b.region_keys(region_keys);
    return b;
  }
  // Closes the handle (every engine must be gone) and opens the file again.
  void reopen(bool region_keys = true) {
    db_.reset();
    auto h = builder(region_keys).open();
    ASSERT_TRUE(h) << h.error().display();
    db_ = *h;
  }

  std::shared_ptr<MemoryEngine> engine() {
    auto e = MemoryEngine::open(db_);
    EXPECT_TRUE(e) << outcome(e);
    return e ? *e : nullptr;
  }
  // Removes the persisted ANN index of a region attached to `e` (the one
  // the writer's close leaves), so that its next recall builds the index
  // from the rows.
  void drop_persisted_index(MemoryEngine& e, std::string_view region) {
    auto r = e.resolve_region(region);
    ASSERT_TRUE(r) << outcome(r);
    auto c = conn();
    if (r->encrypted()) {
      EngineLockGuard guard(db_);
      auto dropped = invalidate_sealed_ann_segment(*db_, *c, r->region_id, r->atom_table, guard);
      ASSERT_TRUE(dropped) << outcome(dropped);
      return;
    }
    auto w = db_->begin_write();
    ASSERT_TRUE(w) << w.error().display();
    auto dropped = sql::drop_persisted_ann_segment(*w, r->atom_table);
    ASSERT_TRUE(dropped) << dropped.error().display();
    auto committed = std::move(*w).commit();
    ASSERT_TRUE(committed) << committed.error().display();
  }
  std::unique_ptr<sql::Connection> conn() {
    auto c = sql::Connection::open(db_);
    EXPECT_TRUE(c) << c.error().display();
    return c ? std::move(*c) : nullptr;
  }
  std::string run(std::string_view sql) {
    auto c = conn();
    auto r = c->execute(sql);
    return r ? "ok" : r.error().display();
  }
  // The rows of a query rendered as "a|b" lines joined by ";".
  std::string rows(std::string_view sql) { return rows_on(*conn(), sql); }
  // The same, on the connection `c`.
  static std::string rows_on(sql::Connection& c, std::string_view sql) {
    auto r = c.query(sql, {});
    if (!r) return "error: " + r.error().display();
    std::string out;
    for (const auto& row : r->rows) {
      if (!out.empty()) out += ";";
      for (size_t i = 0; i < row.size(); ++i) {
        if (i) out += "|";
        out += render(row[i]);
      }
    }
    return out;
  }
  static std::string render(const sql::Value& v) {
    if (v.is_null()) return "NULL";
    if (v.is(sql::ValueKind::Integer)) return std::to_string(v.as_integer());
    if (v.is(sql::ValueKind::Text)) return std::string(v.as_text());
    return value_debug(v);
  }
  // Every row of every table the database holds, for "nothing changed".
  std::string snapshot() {
    auto c = conn();
    std::vector<std::string> tables = c->tables();
    std::sort(tables.begin(), tables.end());
    std::string out;
    for (const auto& t : tables) out += t + ":" + rows("SELECT * FROM " + t + " ORDER BY 1, 2") + "\n";
    return out;
  }

  bool region_keys_ = true;
  fs::path dir_;
  std::string path_;
  std::shared_ptr<core::DatabaseHandle> db_;
};

// A MemTest holding one engine over its database for the whole test.
class MemEngineTest : public MemTest {
 protected:
  void SetUp() override {
    MemTest::SetUp();
    e_ = engine();
    ASSERT_NE(e_, nullptr);
  }
  void TearDown() override {
    e_.reset();
    MemTest::TearDown();
  }
  std::shared_ptr<MemoryEngine> e_;
};

}  // namespace dz::mem::testing
