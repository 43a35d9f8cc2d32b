// Process-wide counts of the catalog work loads do, so that tests can bound
// what a statement costs after a commit. Relaxed atomics: they order nothing.
#pragma once

#include <atomic>
#include <cstdint>

namespace dz::sql {

struct CatalogCounters {
  std::atomic<uint64_t> state_reads{0};  // the catalog trees' states read from a snapshot
  std::atomic<uint64_t> builds{0};       // Schemas built from the catalog trees' records
};

CatalogCounters& catalog_counters();

}  // namespace dz::sql
