// The shape of a plaintext atom table's tree in one state, told by the
// subtree digests its pages carry: the atom ids each subtree spans. A later
// state's walk stops at every subtree whose digest the earlier shape holds:
// those rows are byte for byte the rows the earlier state held there, so
// what was learnt of them then (their sizes) holds now. Only the pages of
// changed subtrees are loaded; the rest of the shape is copied.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "core/database.hpp"
#include "mem/error/memory_error.hpp"
#include "mem/sealed/sealed_ann_cache.hpp"

namespace dz::mem {

using SubtreeDigest = std::array<uint8_t, 28>;

// One page's subtree: the lowest and highest atom id under it (lo > hi when
// it holds no row) and its children's digests.
struct SubtreeSpan {
  int64_t lo = 0;
  int64_t hi = -1;
  std::vector<SubtreeDigest> children;
};

class AtomTreeShape {
 public:
  const SubtreeSpan* find(const SubtreeDigest& digest) const;
  void insert(const SubtreeDigest& digest, SubtreeSpan span);
  // Copies `digest`'s subtree from `other`, every page below it too.
  void adopt(const AtomTreeShape& other, const SubtreeDigest& digest);
  size_t pages() const { return spans_.size(); }

 private:
  absl::flat_hash_map<SubtreeDigest, SubtreeSpan> spans_;
};

struct AtomTreeWalk {
  AtomTreeShape shape;  // of the walked state
  // The id spans of subtrees the earlier shape also holds, ascending.
  std::vector<std::pair<int64_t, int64_t>> unchanged;
  uint64_t pages_loaded = 0;

  // Whether atom `id` lies in an unchanged subtree.
  bool unchanged_at(int64_t id) const;
};

// Walks `atom_table` while it is in `state`, stopping at the subtrees
// `earlier` holds. None when the table has left that state, its pages carry
// no digests, or a key is not an atom id (nothing can be taken over then).
Result<std::optional<AtomTreeWalk>, MemoryError> walk_atom_tree(core::DatabaseHandle& db, std::string_view atom_table,
                                                                const AtomTableState& state,
                                                                const AtomTreeShape* earlier, const CancelFlag& cancel);

}  // namespace dz::mem
