// How many table names snapshots have looked up in the catalog tree, and
// how many they resolved without a descriptor published for their commit
// (process-wide, never reset), so that tests can bound the lookups a read
// pays after a write.
#pragma once

#include <cstdint>

namespace dz::txn {

uint64_t catalog_lookups();
uint64_t unpublished_resolutions();

}  // namespace dz::txn
