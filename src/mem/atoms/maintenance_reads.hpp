// Reads of the model-free maintenance handle, built from the same blocks as
// the engine's reads: the caller has resolved the region's row (and, for an
// encrypted region, derived its atom wrap key) and holds what it needs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "core/database.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/atoms/atom_records.hpp"
#include "mem/error/memory_error.hpp"
#include "sql/connection/connection.hpp"
#include "storage/crypto/keys.hpp"

namespace dz::mem {

using FetchedHits = absl::flat_hash_map<int64_t, AtomHit>;

// The live atoms among the ids (chunks of 4,096), keyed by id; rows are
// charged as rows read. With a wrap key the table is an encrypted one.
Result<FetchedHits, MemoryError> fetch_rows_by_ids(core::DatabaseHandle& db, sql::Connection& conn, int64_t region_id,
                                                   std::string_view atom_table, const storage::Key32* atom_wrap_key,
                                                   std::span<const int64_t> ids, const CancelFlag& cancel);
// One element per id, taken out of the map; the rest of the map is scrubbed.
std::vector<std::optional<AtomHit>> order_hits_by_ids(FetchedHits& hits, std::span<const int64_t> ids);
// Charges the present hits as returned items; a refusal scrubs them all.
Result<void, MemoryError> charge_fetched_hits(std::vector<std::optional<AtomHit>>& hits);

// The filtered fetch of the maintenance handle; with a wrap key the sealed
// form, which raises a row's decoding error only when the row is reached.
Result<std::vector<AtomHit>, MemoryError> maintenance_fetch(core::DatabaseHandle& db, sql::Connection& conn,
                                                            int64_t region_id, std::string_view atom_table,
                                                            const FetchOptions& options,
                                                            const storage::Key32* atom_wrap_key,
                                                            const CancelFlag& cancel);

// Live atoms of the region (with a live key in an encrypted region).
Result<uint64_t, MemoryError> maintenance_count(core::DatabaseHandle& db, sql::Connection& conn, int64_t region_id,
                                                bool encrypted, std::string_view atom_table,
                                                const CancelFlag& cancel);
Result<uint64_t, MemoryError> count_live_sealed_atoms(core::DatabaseHandle& db, sql::Connection& conn,
                                                      int64_t region_id, std::string_view atom_table, int64_t now,
                                                      const CancelFlag& cancel);

}  // namespace dz::mem
