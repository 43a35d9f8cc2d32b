// Per-row key-store look-ups of encrypted atom rows, one batch per call: the
// id is always cell 0, the slot and generation at the given cells.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "core/database.hpp"
#include "mem/error/memory_error.hpp"
#include "mem/sealed/key_bindings.hpp"
#include "sql/exec/execution_result.hpp"

namespace dz::mem {

// Live flag and wrapped key per row, in row order. Every row's binding is
// decoded before the store is read; no rows, no read.
Result<std::vector<KeyRead>, MemoryError> filter_live_key_bindings(core::DatabaseHandle& db,
                                                                   std::span<const sql::Row> rows, size_t slot_cell,
                                                                   size_t gen_cell);

// Liveness only (1 or 0 per row).
Result<std::vector<uint8_t>, MemoryError> row_key_liveness(core::DatabaseHandle& db, std::span<const sql::Row> rows,
                                                           size_t slot_cell, size_t gen_cell);

}  // namespace dz::mem
