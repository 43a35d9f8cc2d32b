// The read-only records the memory bindings hand to Python: region
// identities (`RegionIdentity`, and `MemoryRegionInfo` for maintenance),
// atoms (`AtomHit`) and keyed-write outcomes (`RememberOutcome`). None has
// a constructor; each wraps its engine record unchanged.
#pragma once

#include <optional>
#include <vector>

#include "mem/atoms/atom_input.hpp"
#include "mem/atoms/atom_records.hpp"
#include "mem/engine/memory_engine.hpp"
#include "python/pending_error.hpp"

namespace dz::py {

PyTypeObject* region_identity_type();
PyTypeObject* memory_region_info_type();
PyTypeObject* atom_hit_type();
PyTypeObject* remember_outcome_type();

ObjResult region_identity_to_py(mem::RegionIdentity identity);
ObjResult memory_region_info_to_py(mem::RegionIdentity identity);
ObjResult atom_hit_to_py(mem::AtomHit hit);
ObjResult atom_hit_list_to_py(std::vector<mem::AtomHit> hits);
// None for an absent hit.
ObjResult optional_atom_hit_to_py(std::optional<mem::AtomHit> hit);
ObjResult remember_outcome_to_py(mem::RememberOutcome outcome);

}  // namespace dz::py
