// The recall accesses of a region as maintenance reads them: the database's
// access table flushed into `memory_atom_access`, then that table's rows of
// the region. The flush keeps the later time and sums the counts, so the
// rows hold every access made through any engine since the table began.
#pragma once

#include <cstdint>

#include <absl/container/flat_hash_map.h>

#include "base/result.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/error/memory_error.hpp"
#include "mem/recall/atom_access_table.hpp"

namespace dz::mem {

using AccessFigures = absl::flat_hash_map<int64_t, AtomAccessEntry>;  // by atom id

// Flushes the database's access table on `conn` and reads the region's rows
// (all of them when `atom_id` is absent, else that atom's).
// Requires: engine lock and memory write lock held; no transaction open.
Result<AccessFigures, MemoryError> flush_and_read_access(MemoryEngine& engine, sql::Connection& conn,
                                                         int64_t region_id, std::optional<int64_t> atom_id);

}  // namespace dz::mem
