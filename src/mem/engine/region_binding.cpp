#include "mem/engine/region_binding.hpp"

#include <fmt/format.h>

namespace dz::mem {

Result<BindingCheck, MemoryError> check_attached_binding(const EngineShared& shared, std::string_view name,
                                                         const RegionRow& row, uint16_t dim, EmbeddingMetric metric,
                                                         std::string_view model_id, bool encrypted) {
  // Two looks: the entry may change between them, and each is judged on
  // what it saw.
  if (std::optional<AttachedRegion> entry = shared.find_attached(name)) {
    bool same = entry->region_id == row.id && entry->dim == row.embedding_dim && entry->metric == row.embedding_metric &&
                entry->model_id && *entry->model_id == row.model_id && entry->encrypted() == row.encrypted;
    if (!same) return BindingCheck{BindingState::Stale, 0};
  }
  std::optional<AttachedRegion> entry = shared.find_attached(name);
  if (!entry) return BindingCheck{BindingState::NotAttached, 0};
  if (entry->dim != dim) return fail(MemoryError::dim_mismatch(std::string(name), entry->dim, dim));
  if (entry->metric != metric)
    return fail(MemoryError::metric_mismatch(std::string(name), std::string(metric_name(entry->metric)),
                                             std::string(metric_name(metric))));
  const std::string entry_model = entry->model_id ? *entry->model_id : std::string();
  if (entry_model != model_id)
    return fail(MemoryError::model_mismatch(std::string(name), entry_model, std::string(model_id)));
  if (entry->encrypted() != encrypted)
    return fail(MemoryError::invalid_data(
        fmt::format("region '{}' already attached with encrypted={}", name, entry->encrypted())));
  return BindingCheck{BindingState::Attached, entry->region_id};
}

AttachedRegion make_attachment(std::shared_ptr<Embedder> embedder, std::string model_id, int64_t region_id,
                               uint16_t dim, EmbeddingMetric metric, int64_t max_atom_id, RegionKeyState keys) {
  AttachedRegion entry;
  entry.embedder = std::move(embedder);
  entry.model_id = std::make_shared<const std::string>(std::move(model_id));
  entry.cache_slot = std::make_shared<SealedCacheSlot>();
  entry.max_atom_id = std::make_shared<std::atomic<int64_t>>(max_atom_id);
  entry.max_atom_id_at_bind = max_atom_id;
  entry.region_id = region_id;
  entry.atom_wrap_key = std::move(keys.atom_wrap_key);
  entry.identity_mac_key = std::move(keys.identity_mac_key);
  entry.dim = dim;
  entry.metric = metric;
  return entry;
}

}  // namespace dz::mem
