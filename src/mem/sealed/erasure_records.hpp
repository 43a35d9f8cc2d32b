// The lasting trace of a cryptographic erasure: for each atom whose key a
// forget destroyed, its id, region, slot and tombstone generation, written
// in the same batch that deletes its row. Verification answers "key_erased"
// for such an id after its row is gone, where it would otherwise look like
// an id never issued. A file made before the table existed gains it at the
// next engine open; until then (a maintenance handle opens none) nothing is
// recorded and earlier erasures verify as "missing", as they did.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/result.hpp"
#include "mem/error/memory_error.hpp"
#include "mem/sealed/erasure_receipt.hpp"
#include "sql/connection/connection.hpp"

namespace dz::mem {

// Whether the database holds the erasure table.
bool erasure_records_kept(sql::Connection& conn);

// The statements recording `erased` for `region_id` (none for no erasure),
// for the batch that deletes the rows. An id already recorded keeps its
// first record.
std::vector<std::string> erasure_record_statements(int64_t region_id, std::span<const SlotErasure> erased);

// What is kept of one erasure: the slot and the tombstone's generation.
struct ErasureRecord {
  uint32_t slot = 0;
  uint64_t tombstone_gen = 0;
};

// The records of the region among `ids`, by atom id; none when the table
// is absent.
Result<absl::flat_hash_map<int64_t, ErasureRecord>, MemoryError> read_erasure_records(sql::Connection& conn,
                                                                                    int64_t region_id,
                                                                                    std::span<const int64_t> ids);

}  // namespace dz::mem
