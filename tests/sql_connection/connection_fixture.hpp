// A fresh encrypted database in a scratch directory (in memory where the
// system offers a memory file system) and helpers that run SQL and compare
// outcomes by their display texts.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.hpp"
#include "core/builder.hpp"
#include "sql/connection/connection.hpp"

namespace dz::sql::testing {

namespace fs = std::filesystem;

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "dz-conn-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    db_ = create_database();
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override {
    db_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  core::DatabaseBuilder builder() const {
    core::DatabaseBuilder b((dir_ / "test.db").string());
    b.argon2_profile(storage::Argon2Profile::Iot);
    const std::string pass = "secret";
    b.passphrase(std::span(reinterpret_cast<const uint8_t*>(pass.data()), pass.size()));
    b.sync_mode(txn::SyncMode::Off);
    return b;
  }
  std::shared_ptr<core::DatabaseHandle> create_database() {
    auto h = builder().create();
    EXPECT_TRUE(h) << (h ? "" : h.error().display());
    return h ? *h : nullptr;
  }

  std::unique_ptr<Connection> open() {
    auto c = Connection::open(db_);
    EXPECT_TRUE(c) << (c ? "" : c.error().display());
    return c ? std::move(*c) : nullptr;
  }

  // "ok" or the error's display text.
  static std::string run(Connection& c, std::string_view sql) {
    auto r = c.execute(sql);
    return r ? "ok" : r.error().display();
  }
  static std::string run_params(Connection& c, std::string_view sql, std::vector<Value> params) {
    auto r = c.execute_params(sql, params);
    return r ? "ok" : r.error().display();
  }

  // Feeds `digest` every page frame below the high-water mark of `rec`, the
  // last commit's record, or the error text of a frame that does not read:
  // a golden of the stored bytes.
  void hash_committed_pages(const storage::CommitRecord& rec, Blake3& digest) {
    txn::TxnManager& manager = db_->manager();
    for (uint32_t id = 0; id < rec.high_water_mark; ++id) {
      auto frame = manager.read_frame(id);
      if (!frame) {
        digest.update(frame.error().display());
        continue;
      }
      digest.update((*frame)->bytes());
    }
  }

  fs::path dir_;
  std::shared_ptr<core::DatabaseHandle> db_;
};

}  // namespace dz::sql::testing
