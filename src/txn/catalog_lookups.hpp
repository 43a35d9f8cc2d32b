// How many table names snapshots have looked up in the catalog tree
// (process-wide, never reset), so that tests can bound the lookups a read
// pays after a write.
#pragma once

#include <cstdint>

namespace dz::txn {

uint64_t catalog_lookups();

}  // namespace dz::txn
