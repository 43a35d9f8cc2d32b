// Forgetting atoms through the maintenance handle, which works on any region
// row without an embedder or an attachment, on databases whose memory
// schema may be older or damaged: every table the erasure writes to is
// checked first, and the two similarity tables are optional (their rows are
// deleted only where the tables exist). Erases like the engine's forget and
// returns the same receipt.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "core/database.hpp"
#include "mem/engine/engine_lock_guard.hpp"
#include "mem/error/memory_error.hpp"
#include "mem/sealed/erasure_receipt.hpp"
#include "sql/connection/connection.hpp"

namespace dz::mem {

// The region as its `memory_regions` row gives it.
struct MaintenanceRegion {
  int64_t region_id = 0;
  bool encrypted = false;
};

// Whether the table exists with the columns. A missing required table fails
// with "memory maintenance cannot safely erase atoms: required table '{}' is
// missing"; an existing table without all the columns (required or not)
// with "memory maintenance cannot safely erase atoms: table '{}' lacks {}"
// (the missing names in the given order, joined by ", ").
Result<bool, MemoryError> check_maintenance_table(const sql::Connection& conn, std::string_view table,
                                                  std::span<const std::string_view> columns, bool optional);

// Skips immutable ids unless `force` (reported ascending in
// `immutable_skipped`), checks the tables, takes the memory write lock, and
// erases (encrypted) or deletes (plaintext) the rest. `atom_table` is the
// region's atom table ("memory_atoms_d{dim}_{metric}", "_enc" appended for
// an encrypted region). An encrypted region's in-memory sealed caches are
// not touched here: the key store's observers drop those that knew an
// erased atom.
// Requires: engine lock held (`guard`), memory write lock not held; `conn`
// has no explicit transaction open.
Result<ErasureReceipt, MemoryError> maintenance_forget(core::DatabaseHandle& db, sql::Connection& conn,
                                                       const MaintenanceRegion& region, std::string_view atom_table,
                                                       std::span<const int64_t> ids, bool force,
                                                       const CancelFlag& cancel, EngineLockGuard& guard);

}  // namespace dz::mem
