// The Python class `MemoryMaintenance`: model-free inventory, reads,
// verification and erasure of the memory data already in a database. It
// holds only the database handle; every call resolves its region from the
// stored row afresh and never needs an embedder or a memory engine.
#pragma once

#include <memory>

#include "core/database.hpp"
#include "python/pending_error.hpp"

namespace dz::py {

PyTypeObject* memory_maintenance_type();  // borrowed, created on first use

ObjResult wrap_memory_maintenance(std::shared_ptr<core::DatabaseHandle> handle);

}  // namespace dz::py
