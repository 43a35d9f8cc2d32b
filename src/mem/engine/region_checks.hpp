// Checks shared by the catalog operations: model id validation, the
// re-embed mark checks, and the comparison of a request with the engine's
// binding and with the stored row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "mem/embed/embedding_metric.hpp"
#include "mem/engine/region_row.hpp"
#include "mem/error/memory_error.hpp"

namespace dz::mem {

// The model id to store: trimmed of Unicode white space, not empty, not a
// placeholder ("unknown", "default" in any ASCII case).
Result<std::string, MemoryError> validate_model_id(std::string_view text);

// A vectors-phase mark always passes; a repair-phase mark only when its
// target equals the row's model id, dimension and metric.
Result<void, MemoryError> check_repair_mark(const ReembedMark& mark, std::string_view model_id, uint16_t dim,
                                            EmbeddingMetric metric, int64_t region_id);

MemoryError stopped_during_reembed(std::string_view name, std::string_view to_model);

// The embedder's dimension as a region dimension (1 to 65535).
Result<uint16_t, MemoryError> check_embedder_dim(uint64_t dim);

// Compares a stored row with a request: dimension, metric, model id (byte
// for byte), then encryption; the first difference fails.
Result<void, MemoryError> check_stored_region(const RegionRow& row, std::string_view name, uint16_t dim,
                                              EmbeddingMetric metric, std::string_view model_id, bool encrypted);

}  // namespace dz::mem
