// The maintenance handle's view of a database's regions, taken without any
// embedder: the plain list of region rows, and an inventory that counts the
// live atoms of each region or says in one line why it cannot. One damaged,
// forgotten or half re-embedded region never fails the inventory; it is
// reported as unavailable and the others are still counted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "mem/embed/embedding_metric.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/error/memory_error.hpp"

namespace dz::mem {

struct MemoryRegionInfo {
  std::string name;
  uint16_t dim = 0;
  EmbeddingMetric metric = EmbeddingMetric::Cosine;
  bool encrypted = false;
  std::string model_id;
  bool operator==(const MemoryRegionInfo&) const = default;
};

// Exactly one of `live_atoms` and `unavailable` is present.
struct MemoryRegionInventory {
  MemoryRegionInfo region;
  std::optional<uint64_t> live_atoms;
  std::optional<std::string> unavailable;
};

// Every region row, sorted by name (bytes); names and model ids are charged
// against the read limit in force. Takes no engine lock.
// Requires: engine lock not held.
Result<std::vector<MemoryRegionInfo>, MemoryError> list_regions(MemoryEngine& engine);

// One entry per region, sorted by name. Counts under the engine lock; the
// read-limit charges (name, model id, unavailable text) come after it.
// Requires: engine lock not held.
Result<std::vector<MemoryRegionInventory>, MemoryError> region_inventory(MemoryEngine& engine);

}  // namespace dz::mem
