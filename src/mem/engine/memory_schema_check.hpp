// The check behind model-free maintenance of existing memory data: the
// database must hold a memory schema a memory engine created, with every
// column of `memory_regions` the maintenance operations read. Never creates
// or alters anything and opens no engine.
#pragma once

#include <memory>

#include "base/result.hpp"
#include "core/database.hpp"
#include "mem/error/memory_error.hpp"

namespace dz::mem {

// Requires: no lock of the memory engine held.
Result<void, MemoryError> check_memory_schema(const std::shared_ptr<core::DatabaseHandle>& db);

}  // namespace dz::mem
