// What the catalog needs of a transaction. A read snapshot offers the states
// and entries of the catalog trees; the write transaction adds tree creation,
// inserts, table scans and savepoints. The transaction layer's snapshot and
// write transaction are adapted to these interfaces, which keeps the catalog
// free of page-level detail.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/fts/postings.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::core {
class ExtensionMap;
}

namespace dz::sql {

// The identity of one version of a tree: its root page and the write
// generation in that page's header.
struct CatalogTreeState {
  bool present = false;
  uint32_t root_page = 0;
  uint64_t root_generation = 0;

  friend bool operator==(const CatalogTreeState& a, const CatalogTreeState& b) {
    if (!a.present || !b.present) return a.present == b.present;
    return a.root_page == b.root_page && a.root_generation == b.root_generation;
  }
};

using ByteSpan = std::span<const uint8_t>;
// Receives each entry of a tree in key order; an error ends the walk.
using EntryVisitor = std::function<Result<void, SqlError>(ByteSpan key, ByteSpan value)>;
// Receives each entry of a range scan; false stops the scan.
using ScanVisitor = std::function<Result<bool, SqlError>(ByteSpan key, ByteSpan value)>;

class CatalogSnapshot {
 public:
  virtual ~CatalogSnapshot() = default;
  virtual uint64_t manager_id() const = 0;
  virtual uint64_t commit_generation() const = 0;
  // The snapshot's cancel flag, or null.
  virtual const CancelFlag* cancel_flag() const = 0;
  // The tree's state; `present` false when the snapshot has no such tree.
  virtual Result<CatalogTreeState, SqlError> tree_state(std::string_view tree) = 0;
  // Checks the whole tree, then visits its entries in key order. A missing
  // tree is the storage error TableNotFound.
  virtual Result<void, SqlError> scan_tree(std::string_view tree, const EntryVisitor& visit) = 0;
};

class CatalogWriteTxn : public fts::IndexTableWriter {
 public:
  using SavepointId = uint64_t;

  virtual uint64_t manager_id() const = 0;
  virtual const CancelFlag* cancel_flag() const = 0;
  // Creates the tree when missing and returns its state (always present).
  virtual Result<CatalogTreeState, SqlError> ensure_table(std::string_view tree) = 0;
  // Creates an empty tree; fails when the name is taken.
  virtual Result<void, SqlError> create_table(std::string_view tree) = 0;
  // Every entry in key order; a missing tree is the storage error TableNotFound.
  virtual Result<void, SqlError> table_get_with(std::string_view tree, const EntryVisitor& visit) = 0;
  // Entries from `start` (empty: the first) in key order while the visitor continues.
  virtual Result<void, SqlError> table_scan_from(std::string_view tree, ByteSpan start, const ScanVisitor& visit) = 0;
  virtual Result<SavepointId, SqlError> savepoint() = 0;
  // Discards everything done after the savepoint; the savepoint is used up.
  virtual Result<void, SqlError> rollback_to_savepoint(SavepointId id) = 0;
  // Keeps the changes and forgets the savepoint.
  virtual void release_savepoint(SavepointId id) = 0;
};

// What the catalog load reads of an open database; the database handle
// supplies it, catalogs kept elsewhere (tests) give it directly.
struct CatalogDatabase {
  uint64_t manager_id = 0;
  uint64_t commit_generation = 0;  // the manager's current value
  std::shared_ptr<core::ExtensionMap> extensions;
};

}  // namespace dz::sql
