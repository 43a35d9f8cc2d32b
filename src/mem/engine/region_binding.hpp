// The engine's binding of a region name, compared with the stored row and
// with a create or attach request, and the attachment such a request
// records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "mem/embed/embedder.hpp"
#include "mem/engine/engine_shared.hpp"
#include "mem/engine/region_keys.hpp"
#include "mem/engine/region_row.hpp"
#include "mem/error/memory_error.hpp"

namespace dz::mem {

enum class BindingState : uint8_t { NotAttached, Stale, Attached };

struct BindingCheck {
  BindingState state = BindingState::NotAttached;
  int64_t region_id = 0;  // Attached
};

// Stale when the entry of `name` no longer matches the row (id, dimension,
// metric, model id, keys against `encrypted`); otherwise the entry must
// match the request: dimension, metric, model id, then encryption.
Result<BindingCheck, MemoryError> check_attached_binding(const EngineShared& shared, std::string_view name,
                                                         const RegionRow& row, uint16_t dim, EmbeddingMetric metric,
                                                         std::string_view model_id, bool encrypted);

AttachedRegion make_attachment(std::shared_ptr<Embedder> embedder, std::string model_id, int64_t region_id,
                               uint16_t dim, EmbeddingMetric metric, int64_t max_atom_id, RegionKeyState keys);

}  // namespace dz::mem
