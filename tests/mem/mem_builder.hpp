// Crafts memory states directly in SQL and in the real key stores: atoms
// with live, stale, freed or reassigned key slots, edges, policies,
// similarity edges, idempotency records, re-embed marks and segment
// records, so that the repairs are tested on states no API would make.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/database.hpp"
#include "mem/annseg/annseg_record.hpp"
#include "mem/engine/memory_sql.hpp"
#include "sql/connection/connection.hpp"

namespace dz::mem::testing {

class StateBuilder {
 public:
  explicit StateBuilder(std::shared_ptr<core::DatabaseHandle> db) : db_(std::move(db)) {
    auto c = sql::Connection::open(db_);
    EXPECT_TRUE(c);
    conn_ = std::move(*c);
  }
  sql::Connection& conn() { return *conn_; }

  void exec(const std::string& sql, std::vector<sql::Value> params = {}) {
    auto r = conn_->execute_params(sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().display();
  }
  // A plaintext atom of dimension `dim` (vector all ones).
  void plain_atom(const std::string& table, uint16_t dim, int64_t id, int64_t region) {
    std::vector<float> v(dim, 1.0f);
    exec("INSERT INTO " + table +
             " (id, region_id, kind, embedding, payload, text_content, created_at, accessed_at) VALUES ($1, $2, "
             "'fact', $3, '{}'::JSONB, 'text', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
         {sql::Value::integer(id), sql::Value::integer(region), sql::Value::vector(v)});
  }
  // A sealed atom row naming the given slot and generation.
  void sealed_row(const std::string& table, int64_t id, int64_t region, int64_t slot, int64_t gen) {
    const uint8_t blob[4] = {1, 2, 3, 4};
    exec("INSERT INTO " + table +
             " (id, region_id, kind, sealed, key_slot, key_gen, created_at, accessed_at) VALUES ($1, $2, 'fact', $3, "
             "$4, $5, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
         {sql::Value::integer(id), sql::Value::integer(region), sql::Value::blob(blob), sql::Value::integer(slot),
          sql::Value::integer(gen)});
  }
  // A live atom key for `owner`: (slot, generation).
  std::pair<uint32_t, uint64_t> atom_key(uint64_t owner) {
    storage::WrappedKey w{};
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint8_t>(owner + i);
    auto r = db_->store_atom_key(owner, w);
    EXPECT_TRUE(r) << r.error().display();
    return *r;
  }
  // A sealed atom with its own live key.
  void sealed_atom(const std::string& table, int64_t id, int64_t region) {
    auto [slot, gen] = atom_key(static_cast<uint64_t>(id));
    sealed_row(table, id, region, slot, static_cast<int64_t>(gen));
  }
  void edge(int64_t src, int64_t dst, const std::string& kind) {
    exec("INSERT INTO memory_edges (src_id, dst_id, kind) VALUES ($1, $2, $3)",
         {sql::Value::integer(src), sql::Value::integer(dst), sql::Value::text(kind)});
  }
  void policy(int64_t region, int64_t src) {
    exec("INSERT INTO memory_similarity_policies (region_id, src_id, neighbors, max_distance, kinds) VALUES ($1, $2, "
         "3, 0.5, '{}'::JSONB)",
         {sql::Value::integer(region), sql::Value::integer(src)});
  }
  void similarity(int64_t src, int64_t dst) {
    exec("INSERT INTO memory_similarity_edges (src_id, dst_id) VALUES ($1, $2)",
         {sql::Value::integer(src), sql::Value::integer(dst)});
    edge(src, dst, "similar_to");
  }
  void idempotency(int64_t region, const std::string& key, int64_t atom) {
    exec("INSERT INTO memory_idempotency (region_id, kind, key_mac, request_mac, atom_id) VALUES ($1, 'fact', $2, "
         "'00', $3)",
         {sql::Value::integer(region), sql::Value::text(key), sql::Value::integer(atom)});
  }
  void mark(int64_t region, const std::string& model, int dim, const std::string& metric, const std::string& phase) {
    exec("UPDATE memory_regions SET metadata = $1::JSONB WHERE id = $2",
         {sql::Value::text("{\"reembed_to_model\": \"" + model + "\", \"reembed_to_dim\": " + std::to_string(dim) +
                           ", \"reembed_to_metric\": \"" + metric +
                           "\", \"reembed_done_through\": 0, \"reembed_phase\": \"" + phase + "\"}"),
          sql::Value::integer(region)});
  }
  // A segment record of the region naming a live key of its own.
  std::pair<uint32_t, uint64_t> segment_record(int64_t region, int64_t segment_id) {
    auto key = atom_key(static_cast<uint64_t>(segment_id));
    for (auto [suffix, value] : {std::pair<const char*, int64_t>{"slot", key.first},
                                 {"gen", static_cast<int64_t>(key.second)},
                                 {"id", segment_id}})
      exec("INSERT INTO memory_meta (key, value) VALUES ($1, $2)",
           {sql::Value::text(annseg_key(region, suffix)), sql::Value::integer(value)});
    return key;
  }
  // A segment table holding `chunks` chunks (key 0 the count).
  void segment_table(const std::string& name, uint32_t chunks) {
    auto w = db_->begin_write();
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->create_table(name));
    const uint8_t zero[4] = {0, 0, 0, 0};
    const uint8_t count[4] = {static_cast<uint8_t>(chunks), static_cast<uint8_t>(chunks >> 8),
                              static_cast<uint8_t>(chunks >> 16), static_cast<uint8_t>(chunks >> 24)};
    ASSERT_TRUE(w->table_insert(name, zero, count));
    for (uint32_t i = 1; i <= chunks; ++i) {
      const uint8_t key[4] = {static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16),
                              static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
      const uint8_t body[3] = {9, 9, 9};
      ASSERT_TRUE(w->table_insert(name, key, body));
    }
    ASSERT_TRUE(std::move(*w).commit());
  }

 private:
  std::shared_ptr<core::DatabaseHandle> db_;
  std::unique_ptr<sql::Connection> conn_;
};

}  // namespace dz::mem::testing
