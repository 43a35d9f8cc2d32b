// A served region in a fresh database, and tools/call and resources/read
// requests run through the request handler exactly as the worker runs them
// (scopes, budgets, dispatch), answered as parsed JSON.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/builder.hpp"
#include "json/json_reader.hpp"
#include "json/json_writer.hpp"
#include "mcp/server/handler.hpp"
#include "mem/embed/mock_embedder.hpp"
#include "mem/engine/memory_engine.hpp"

namespace dz::mcp::testing {

namespace fs = std::filesystem;

// What a tools/call answered: a tool result (error or not) or a JSON-RPC
// error code.
struct CallAnswer {
  bool rpc_error = false;
  int64_t code = 0;
  bool is_error = false;
  std::string text;  // the first text entry, or the JSON-RPC error message
  json::JsonValue structured;
  json::JsonValue content;
};

class MemoryServer {
 public:
  explicit MemoryServer(bool encrypted, bool allow_erasure = false, txn::SyncMode sync = txn::SyncMode::Off) {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "dz-mcpmem-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    encrypted_ = encrypted;
    allow_erasure_ = allow_erasure;
    sync_ = sync;
    start(true);
  }

  // The database closed and opened again, as a new server process opens it.
  void restart() {
    context_ = ServerContext{};
    start(false);
  }
  ~MemoryServer() {
    context_ = ServerContext{};
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const ServerContext& context() const { return context_; }
  mem::MemoryEngine& engine() { return *context_.engine; }

  // `frame_limit` sizes the request's read budgets as the server's frame
  // limit does.
  json::JsonValue request(const std::string& method, const std::string& params, uint64_t frame_limit = 10485760) {
    const std::string text = R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}";
    const json::JsonValue message = json::json_from_str_verbatim(text).value();
    auto response = handle_request(context_, message, CancelFlag(), frame_limit, json::JsonValue::from_i64(1));
    return response.value();
  }

  CallAnswer call(const std::string& tool, const std::string& arguments, uint64_t frame_limit = 10485760) {
    const json::JsonValue response =
        request("tools/call", R"({"name":")" + tool + R"(","arguments":)" + arguments + "}", frame_limit);
    CallAnswer out;
    const json::JsonObject& o = response.as_object();
    if (const json::JsonValue* error = o.find("error")) {
      out.rpc_error = true;
      out.code = std::stoll(error->as_object().find("code")->number_text());
      out.text = error->as_object().find("message")->as_string();
      return out;
    }
    const json::JsonObject& result = o.find("result")->as_object();
    out.content = *result.find("content");
    out.text = out.content.as_array().at(0).as_object().find("text")->as_string();
    out.is_error = result.find("isError")->as_bool();
    if (const json::JsonValue* s = result.find("structuredContent")) out.structured = *s;
    return out;
  }

  // The structured result of a call that must succeed, as wire text.
  std::string ok(const std::string& tool, const std::string& arguments) {
    CallAnswer a = call(tool, arguments);
    EXPECT_FALSE(a.rpc_error || a.is_error) << tool << " " << arguments << ": " << a.text;
    if (a.rpc_error || a.is_error) return "";
    EXPECT_EQ(json::render_json(a.structured).value(), a.text) << "text entry is the compact structured content";
    return a.text;
  }

  // The message of a call that must fail as a tool result.
  std::string refused(const std::string& tool, const std::string& arguments) {
    CallAnswer a = call(tool, arguments);
    EXPECT_TRUE(a.is_error && !a.rpc_error) << tool << " " << arguments << ": " << a.text;
    return a.text;
  }

  int64_t remember(const std::string& arguments) {
    CallAnswer a = call("mem_remember", arguments);
    EXPECT_FALSE(a.rpc_error || a.is_error) << arguments << ": " << a.text;
    if (a.rpc_error || a.is_error) return 0;
    return std::stoll(a.structured.as_object().find("id")->number_text());
  }

 private:
  void start(bool create) {
    core::DatabaseBuilder b((dir_ / "m.db").string());
    b.argon2_profile(storage::Argon2Profile::Iot);
    const std::string pass = "k";
    b.passphrase(std::span(reinterpret_cast<const uint8_t*>(pass.data()), pass.size()));
    b.sync_mode(sync_);
    b.region_keys(encrypted_);
    auto db = create ? std::move(b).create() : std::move(b).open();
    if (!db) throw std::runtime_error(db.error().display());
    auto engine = mem::MemoryEngine::open(*db);
    if (!engine) throw std::runtime_error(engine.error().display());
    auto embedder = std::make_shared<mem::MockEmbedder>(256, mem::EmbeddingMetric::Cosine);
    auto region = encrypted_ ? (*engine)->create_encrypted_region("default", embedder)
                             : (*engine)->create_region("default", embedder);
    if (!region) throw std::runtime_error(region.error().display());
    context_ = ServerContext{*db, "default", allow_erasure_, *engine};
  }

  fs::path dir_;
  bool encrypted_ = false;
  bool allow_erasure_ = false;
  txn::SyncMode sync_ = txn::SyncMode::Off;
  ServerContext context_;
};

}  // namespace dz::mcp::testing
