// The "supersedes" edges of the database, kept per state of the edge table
// and shared by every recall: which atoms claim to supersede each atom.
// Whether a claim holds (both ends live atoms of the recall's region,
// neither expired by the clock) is the recall's own judgement, made from
// what it knows of its region's atoms.
//
// Every write commits new copies of the pages it changes and of their
// parents, and a page is never changed in place once committed; so a page
// that keeps its id and its owner stamp from one state of the table to the
// next holds the same cells, and so does the whole subtree below it. A new
// state is read by walking down from the root only where the id or the stamp
// differ, and decoding only the leaves met there: a step's few new edges cost
// a few pages, however many edges the table holds.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/result.hpp"
#include "core/database.hpp"
#include "mem/error/memory_error.hpp"
#include "mem/sealed/sealed_ann_cache.hpp"

namespace dz::mem {

// One page of the edge table's tree as a walk read it: a leaf's supersedes
// edges (source, destination) in key order, or a branch's children.
struct SupersedesNode {
  uint64_t owner_stamp = 0;
  std::vector<uint32_t> children;
  std::vector<std::pair<int64_t, int64_t>> edges;
};

class SupersedesEdges {
 public:
  // The sources of the edges that end at `atom_id`, in no particular order.
  std::span<const int64_t> sources_of(int64_t atom_id) const;
  bool empty() const { return sources_.empty(); }
  // How many edges the set holds (each source of each destination).
  uint64_t edge_count() const { return edge_count_; }

 private:
  friend Result<std::shared_ptr<const SupersedesEdges>, MemoryError> supersedes_edges(core::DatabaseHandle& db);
  AtomTableState table_state;
  absl::flat_hash_map<int64_t, std::vector<int64_t>> sources_;
  uint64_t edge_count_ = 0;
  // Every page of the tree of `table_state`, by page id.
  absl::flat_hash_map<uint32_t, std::shared_ptr<const SupersedesNode>> nodes_;
};

// The edges as the edge table holds them in the newest committed state: the
// database's copy while the table is unchanged, else that copy carried over
// to the new state (and kept).
Result<std::shared_ptr<const SupersedesEdges>, MemoryError> supersedes_edges(core::DatabaseHandle& db);

// Edge-table pages this process's walks have read, and the leaves among
// them whose cells were decoded (counts, not times: what tests bound the
// work of a new state by).
struct SupersedesWalkCounts {
  uint64_t pages_read = 0;
  uint64_t leaves_decoded = 0;
};
SupersedesWalkCounts supersedes_walk_counts();

}  // namespace dz::mem
