// Which atoms recall has handed out, and when: one table per open database
// (in "mem:shared"), fed by every engine's recalls, so that eviction and
// evolve see accesses made through any engine. Entries are written behind
// into `memory_atom_access` (the later time kept, counts summed), so they
// also outlive a restart; a crash loses at most the unflushed tail.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <absl/container/flat_hash_map.h>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "mem/error/memory_error.hpp"

namespace dz::core {
class DatabaseHandle;
}
namespace dz::sql {
class Connection;
}

namespace dz::mem {

struct AtomAccessEntry {
  int64_t last_recalled_micros = 0;
  uint32_t recall_count = 0;  // saturates
  bool operator==(const AtomAccessEntry&) const = default;
};

// A recall flushes the table once this many atoms wait unflushed.
inline constexpr size_t kAtomAccessFlushThreshold = 4096;

class AtomAccessTable {
 public:
  // One recall of each id at `now`, in order. Stops at the first id that
  // finds `cancel` set and returns false; entries already updated stay.
  bool record(int64_t region_id, std::span<const int64_t> atom_ids, int64_t now, const CancelFlag& cancel);

  // Accesses recorded in this process since the database opened.
  std::optional<AtomAccessEntry> entry(int64_t region_id, int64_t atom_id) const;
  // Atoms with accesses not yet written to `memory_atom_access`.
  size_t unflushed_count() const;

 private:
  struct Unflushed {
    int64_t region_id = 0;
    int64_t last_recalled_micros = 0;
    uint64_t recall_count = 0;
  };
  using UnflushedMap = absl::flat_hash_map<int64_t, Unflushed>;  // by atom id

  friend Result<void, MemoryError> flush_atom_access(AtomAccessTable& table, sql::Connection& conn);
  UnflushedMap take_unflushed();
  // Puts entries of a failed flush back, merged with what came meanwhile.
  void restore_unflushed(UnflushedMap entries);

  mutable std::mutex mu_;
  absl::flat_hash_map<int64_t, absl::flat_hash_map<int64_t, AtomAccessEntry>> entries_;  // guarded by mu_
  UnflushedMap unflushed_;                                                              // guarded by mu_
};

// Writes the unflushed accesses into `memory_atom_access` (created when
// absent), keeping the later time and summing counts, and deletes the rows
// of atoms that no longer exist, in one transaction. A failed flush keeps
// its entries for the next one.
// Requires: the memory write lock held; no transaction open on `conn`.
Result<void, MemoryError> flush_atom_access(AtomAccessTable& table, sql::Connection& conn);

// The same for the database's table, on a connection of its own under the
// memory write lock it takes. Requires: the memory write lock not held.
Result<void, MemoryError> flush_atom_access(const std::shared_ptr<core::DatabaseHandle>& db);

}  // namespace dz::mem
