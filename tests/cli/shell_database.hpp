// A scratch encrypted database with the cheap KDF profile and one
// connection on it, for the shell's tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/builder.hpp"
#include "sql/connection/connection.hpp"

namespace dz::cli::testing {

namespace fs = std::filesystem;

class ShellDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "dz-cli-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    db_ = create("test.db");
    ASSERT_NE(db_, nullptr);
    auto c = sql::Connection::open(db_);
    ASSERT_TRUE(c) << c.error().display();
    conn_ = std::move(*c);
  }
  void TearDown() override {
    conn_.reset();
    db_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::shared_ptr<core::DatabaseHandle> create(const std::string& name) {
    core::DatabaseBuilder b((dir_ / name).string());
    b.argon2_profile(storage::Argon2Profile::Iot);
    const std::string pass = "secret";
    b.passphrase(std::span(reinterpret_cast<const uint8_t*>(pass.data()), pass.size()));
    b.sync_mode(txn::SyncMode::Off);
    auto h = std::move(b).create();
    EXPECT_TRUE(h) << (h ? "" : h.error().display());
    return h ? *h : nullptr;
  }

  sql::ExecutionResult run(std::string_view sql) {
    auto r = conn_->execute(sql);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().display());
    return r ? std::move(*r) : sql::ExecutionResult();
  }

  fs::path dir_;
  std::shared_ptr<core::DatabaseHandle> db_;
  std::unique_ptr<sql::Connection> conn_;
};

}  // namespace dz::cli::testing
