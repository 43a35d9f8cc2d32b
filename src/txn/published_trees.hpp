// The descriptor each table resolves to from some commit on, kept per
// transaction manager for the tables snapshots have resolved, so that the
// first statement after a commit finds a table's tree by one lookup instead
// of the name map, the commit record's named entries and the collision
// check. A commit withdraws the tables it wrote before it publishes its
// generation (all of them when it created, dropped or renamed a table) and,
// once published, marks their new descriptors valid from that generation;
// the tables it left alone stay as they were. A snapshot older than an
// entry's generation resolves the long way.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_map.h>

#include "txn/tree_meta.hpp"
#include "txn/types.hpp"

namespace dz::txn {

class PublishedTrees {
 public:
  static constexpr size_t kCapacity = 256;

  // The descriptor of `name` for a snapshot of `generation`, when one is kept.
  std::optional<TableDescriptor> find(std::string_view name, uint64_t generation);
  // Keeps what a snapshot of `generation` resolved the long way, unless a
  // commit after it announced a change.
  void offer(std::string_view name, uint64_t generation, const TableDescriptor& d);
  // Before a commit publishes `generation`: withdraws the tables it wrote
  // (every table when the catalog changed), each keeping its new descriptor
  // for `publish`. `catalog_root_moved` says whether the catalog tree moved,
  // which rewrote the cells of the tables whose root or depth moved.
  // Requires: the writer role held.
  void withdraw(uint64_t generation, const TxnTableMap& tables, const OpenedRoots& opened, bool catalog_changed,
                bool catalog_root_moved);
  // After the commit published `generation`: its new descriptors hold.
  // Requires: the writer role held.
  void publish(uint64_t generation, const TxnTableMap& tables);

 private:
  struct Entry {
    TableDescriptor descriptor;
    uint64_t from = 0;  // UINT64_MAX while withdrawn
  };
  std::mutex mu_;
  uint64_t floor_ = 0;  // the newest generation a commit announced
  absl::flat_hash_map<std::string, Entry> map_;
};

}  // namespace dz::txn
