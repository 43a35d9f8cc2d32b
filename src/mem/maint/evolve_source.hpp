// What evolve and the re-weave read of a source atom: its embedding (from
// the sealed blob in an encrypted region), its stored access count and its
// creation time. A missing, expired, other region's or key-erased atom is
// not live.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/error/memory_error.hpp"

namespace dz::mem {

struct EvolveSource {
  std::vector<float> embedding;  // wiped when released
  int64_t access_count = 0;      // never negative
  int64_t created_at = 0;

  EvolveSource() = default;
  EvolveSource(EvolveSource&&) = default;
  EvolveSource& operator=(EvolveSource&&) = default;
  ~EvolveSource();
};

// Requires (encrypted region): engine lock held.
Result<EvolveSource, MemoryError> read_evolve_source(core::DatabaseHandle& db, sql::Connection& conn,
                                                     std::string_view name, const RegionHandle& region,
                                                     int64_t atom_id);

}  // namespace dz::mem
