// A re-embed run: moves one region to a new embedder while every atom keeps
// its id. It writes the re-embed mark, migrates the vectors page by page,
// switches the region row to the new model, re-weaves the similarity edges
// and removes the mark. A run that stopped part-way (crash, error,
// cancellation) is resumed by running again with the same embedder; one
// aimed at another target is refused until that one finishes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "mem/embed/embedder.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/error/memory_error.hpp"

namespace dz::mem {

struct ReembedReport {
  std::string model_id;
  uint64_t atoms_migrated = 0;
  bool ann_rebuilt = false;
  uint64_t similarity_edges_rewoven = 0;
  uint64_t similarity_edges_cleared = 0;
};

// On success the region is attached to `embedder` in this engine.
// Requires: neither the engine lock nor the memory write lock held.
Result<ReembedReport, MemoryError> reembed_region(MemoryEngine& engine, std::string_view region,
                                                  std::shared_ptr<Embedder> embedder);

}  // namespace dz::mem
