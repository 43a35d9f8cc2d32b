// The access paths `plan_access_path` has planned on the calling thread:
// tests bound the planning a statement's call makes with it.
#pragma once

#include <cstdint>

namespace dz::sql {

uint64_t access_paths_planned_on_this_thread();

}  // namespace dz::sql
