// How often a region check had to open a snapshot to learn the version of
// `memory_regions`. The checks after one commit (a write's, then each
// read's) share the version the first of them read, and so do the checks
// after later commits that left the table alone, so that tests can bound the
// framing work of an operation by this count.
#pragma once

#include <cstdint>

namespace dz::mem {

// Process-wide, never reset.
uint64_t region_table_versions_read();

}  // namespace dz::mem
