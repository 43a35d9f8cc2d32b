// The "supersedes" edges of the database, read once per state of the edge
// table and shared by every recall: which atoms claim to supersede each
// atom. Whether a claim holds (both ends live atoms of the recall's region,
// neither expired by the clock) is the recall's own judgement, made from
// what it knows of its region's atoms.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/result.hpp"
#include "core/database.hpp"
#include "mem/error/memory_error.hpp"
#include "mem/sealed/sealed_ann_cache.hpp"
#include "sql/connection/connection.hpp"

namespace dz::mem {

class SupersedesEdges {
 public:
  // The sources of the edges that end at `atom_id`, in no particular order.
  std::span<const int64_t> sources_of(int64_t atom_id) const;
  bool empty() const { return sources_.empty(); }

 private:
  friend Result<std::shared_ptr<const SupersedesEdges>, MemoryError> supersedes_edges(core::DatabaseHandle& db,
                                                                                      sql::Connection& conn);
  AtomTableState table_state;
  absl::flat_hash_map<int64_t, std::vector<int64_t>> sources_;
};

// The edges as the edge table holds them now: the database's copy while
// the table is unchanged, else read again (and kept) through `conn`.
// Requires: `conn` has no explicit transaction open.
Result<std::shared_ptr<const SupersedesEdges>, MemoryError> supersedes_edges(core::DatabaseHandle& db,
                                                                             sql::Connection& conn);

}  // namespace dz::mem
