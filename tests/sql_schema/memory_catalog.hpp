// An in-memory stand-in for the transaction layer: named trees over ordered
// maps, snapshots that count what they read, a write transaction with
// savepoints, a cancel flag and an injectable insert failure.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sql/schema/catalog_txn.hpp"

namespace dz::sql::testing {

// Keys as strings: their comparison is the unsigned byte order of keys.
inline std::string key_string(std::span<const uint8_t> key) { return std::string(key.begin(), key.end()); }

struct MemoryTree {
  std::map<std::string, std::vector<uint8_t>> entries;
  uint64_t stamp = 0;  // changes whenever the tree changes
};
using MemoryTrees = std::map<std::string, MemoryTree>;

struct MemoryDatabase {
  uint64_t manager_id = 7;
  uint64_t commit_generation = 1;
  uint64_t next_stamp = 1;
  MemoryTrees trees;

  CatalogDatabase handle() const { return CatalogDatabase{manager_id, commit_generation, nullptr}; }
};

class MemorySnapshot final : public CatalogSnapshot {
 public:
  explicit MemorySnapshot(const MemoryDatabase& db) : manager_(db.manager_id), generation_(db.commit_generation), trees_(db.trees) {}

  uint64_t manager_id() const override { return manager_; }
  uint64_t commit_generation() const override { return generation_; }
  const CancelFlag* cancel_flag() const override { return &cancel; }
  Result<CatalogTreeState, SqlError> tree_state(std::string_view tree) override;
  Result<void, SqlError> scan_tree(std::string_view tree, const EntryVisitor& visit) override;

  CancelFlag cancel;
  size_t states_read = 0;
  size_t entries_read = 0;
  uint64_t manager_ = 0;

 private:
  uint64_t generation_;
  MemoryTrees trees_;
};

class MemoryWriteTxn final : public CatalogWriteTxn {
 public:
  explicit MemoryWriteTxn(MemoryDatabase& db) : db_(db), trees_(db.trees) {}

  uint64_t manager_id() const override { return manager_override ? *manager_override : db_.manager_id; }
  const CancelFlag* cancel_flag() const override { return &cancel; }
  Result<CatalogTreeState, SqlError> ensure_table(std::string_view tree) override;
  Result<void, SqlError> create_table(std::string_view tree) override;
  Result<bool, SqlError> table_insert(std::string_view tree, std::span<const uint8_t> key,
                                      std::span<const uint8_t> value, bool flag) override;
  Result<void, SqlError> table_get_with(std::string_view tree, const EntryVisitor& visit) override;
  Result<void, SqlError> table_scan_from(std::string_view tree, ByteSpan start, const ScanVisitor& visit) override;
  Result<SavepointId, SqlError> savepoint() override;
  Result<void, SqlError> rollback_to_savepoint(SavepointId id) override;
  void release_savepoint(SavepointId id) override;

  // Publishes the trees as a new commit (the generation moves when anything changed).
  void commit();

  const MemoryTrees& trees() const { return trees_; }
  MemoryTrees& trees() { return trees_; }
  // Puts an entry in directly, as another writer would have.
  void put(const std::string& tree, std::string_view key, std::vector<uint8_t> value);

  CancelFlag cancel;
  std::optional<uint64_t> manager_override;
  std::optional<size_t> fail_at_insert;  // 1-based insert that fails with an I/O error
  std::optional<size_t> cancel_at_insert;
  std::optional<size_t> cancel_at_scanned;  // trips `cancel` when a table scan reaches this entry
  size_t inserts = 0;
  size_t scanned = 0;
  size_t entries_read = 0;

 private:
  MemoryDatabase& db_;
  MemoryTrees trees_;
  std::map<SavepointId, MemoryTrees> savepoints_;
  SavepointId next_savepoint_ = 1;
  bool changed_ = false;
};

}  // namespace dz::sql::testing
