// The write transaction's state of one tree: root, depth, entry count and
// the remembered paths that let ascending inserts skip the descent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "storage/btree/path_entry.hpp"
#include "txn/dirty_pages.hpp"

namespace dz::txn {

using storage::PathEntry;
using storage::TreePath;

struct LookupHint {
  uint32_t valid = 0;
  uint32_t leaf = 0;
  uint16_t index = 0;
};

struct TreeMeta {
  std::optional<TreePath> append_path;
  uint32_t append_leaf = 0;
  std::optional<TreePath> delete_path;
  uint32_t delete_leaf = 0;
  uint64_t entry_count = 0;
  LookupHint hint;
  uint32_t root = 0;
  uint16_t depth = 0;

  static TreeMeta fresh(uint32_t root, uint16_t depth, uint64_t count) {
    TreeMeta m;
    m.root = root;
    m.depth = depth;
    m.entry_count = count;
    return m;
  }
};

using TxnTableMap = absl::flat_hash_map<std::string, TreeMeta>;
using OpenedRoots = absl::flat_hash_map<std::string, std::pair<uint32_t, uint16_t>>;

}  // namespace dz::txn
