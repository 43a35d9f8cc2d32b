#include "sql/access/ann/ann_cache.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "sql/access/ann/ann_markers.hpp"
#include "sql/schema/names.hpp"
#include "vector/segment.hpp"

namespace dz::sql {

namespace {

std::string_view metric_name(uint8_t metric) {
  switch (metric) {
    case 0: return "l2";
    case 1: return "inner";
    default: return "cosine";
  }
}

}  // namespace

std::string ann_cache_key(std::string_view table, size_t column, uint8_t metric) {
  return fmt::format("ann:{}:{}:{}", fold_name(table), column, metric_name(metric));
}

AnnIndexSignature AnnIndexSignature::make(uint16_t vector_column, std::span<const uint16_t> filter_columns,
                                          uint16_t dim, uint8_t metric, std::span<const ColumnDef> columns) {
  AnnIndexSignature s;
  s.vector_column = vector_column;
  s.filter_columns.assign(filter_columns.begin(), filter_columns.end());
  for (const uint16_t c : filter_columns) {
    s.filter_collations.push_back(c < columns.size() ? static_cast<uint8_t>(columns[c].collation) : 0);
  }
  s.config_hash = vector::ann_segment_config_hash(orvex::AnnBuildParams::defaults(metric));
  s.dim = dim;
  s.metric = metric;
  return s;
}

std::vector<uint16_t> AnnIndexSignature::read_columns() const {
  std::vector<uint16_t> out{vector_column};
  out.insert(out.end(), filter_columns.begin(), filter_columns.end());
  return out;
}

int64_t ann_signed_max_row_id(const vector::AnnIndex& index) {
  const std::vector<uint64_t>& ids = index.external_row_ids();
  if (ids.empty()) return -1;
  int64_t m = static_cast<int64_t>(ids[0]);
  for (const uint64_t id : ids) m = std::max(m, static_cast<int64_t>(id));
  return m;
}

bool ann_rows_unchanged_since(const core::ExtensionMap::Locked& map, std::string_view table, uint64_t generation,
                              std::optional<std::span<const uint16_t>> columns) {
  if (map.get<AnnPendingList>(ann_meta_key_pending(table))) return false;
  if (map.get<AnnFailedCommit>(ann_meta_key_failed_commit(table))) return false;
  if (auto dml = map.get<AnnDmlGeneration>(ann_meta_key_dml_gen(table)); dml && dml->generation > generation) {
    return false;
  }
  auto changes = map.get<AnnColumnGenerations>(ann_meta_key_column_gen(table));
  if (!changes) return true;
  if (columns) return ann_columns_unchanged(*changes, generation, *columns);
  return std::none_of(changes->by_column.begin(), changes->by_column.end(),
                      [&](uint64_t g) { return g > generation; });
}

bool ann_cache_entry_is_current(const core::ExtensionMap::Locked& map, std::string_view table,
                                std::optional<std::span<const uint16_t>> read_columns, int64_t max_row_id,
                                uint64_t generation) {
  if (!ann_rows_unchanged_since(map, table, generation, read_columns)) return false;
  auto history = map.get<AnnAppendHistory>(ann_meta_key_append_history(table));
  return !history || ann_history_absorbable(*history, generation, max_row_id);
}

namespace {

// Whether a published entry may still serve the table, by the columns its
// signature reads. Requires: the map's mutex held (through `locked`).
bool entry_is_current(const core::ExtensionMap::Locked& locked, std::string_view table, const AnnCacheEntry& e) {
  const std::vector<uint16_t> columns = e.signature.read_columns();
  return ann_cache_entry_is_current(locked, table, std::span<const uint16_t>(columns), e.max_row_id, e.generation);
}

}  // namespace

SqlError ann_cache_type_mismatch(std::string_view key) {
  return SqlError::invalid_value(fmt::format("ANN cache type mismatch for {}", key));
}

Result<std::shared_ptr<const AnnCacheEntry>, SqlError> ann_cache_lookup(core::ExtensionMap& map,
                                                                         std::string_view key,
                                                                         std::string_view table,
                                                                         const AnnIndexSignature& expected,
                                                                         uint64_t snapshot_generation) {
  using Ptr = std::shared_ptr<const AnnCacheEntry>;
  Ptr stale;  // released after the mutex
  auto locked = map.lock();
  if (locked.get<AnnPendingList>(ann_meta_key_pending(table)) ||
      locked.get<AnnFailedCommit>(ann_meta_key_failed_commit(table))) {
    return Ptr();
  }
  auto found = locked.lookup<AnnCacheEntry>(key);
  if (found.presence == core::ExtensionMap::Presence::Absent) return Ptr();
  if (found.presence == core::ExtensionMap::Presence::OtherType) return fail(ann_cache_type_mismatch(key));
  const AnnCacheEntry& e = *found.object;
  if (e.generation > snapshot_generation) return Ptr();
  if (!(e.signature == expected) || !entry_is_current(locked, table, e)) {
    stale = std::move(found.object);
    locked.erase(key);
    return Ptr();
  }
  return Ptr(std::move(found.object));
}

Result<std::shared_ptr<const AnnCacheEntry>, SqlError> ann_cache_publish(core::ExtensionMap& map,
                                                                          std::string_view key,
                                                                          std::string_view table,
                                                                          std::shared_ptr<const AnnCacheEntry> entry) {
  using Ptr = std::shared_ptr<const AnnCacheEntry>;
  if (entry->generation == kUnpublishedGeneration) return entry;
  Ptr replaced;  // released after the mutex
  auto locked = map.lock();
  if (!entry_is_current(locked, table, *entry)) {
    return entry;
  }
  auto found = locked.lookup<AnnCacheEntry>(key);
  if (found.presence == core::ExtensionMap::Presence::OtherType) return fail(ann_cache_type_mismatch(key));
  if (found.presence == core::ExtensionMap::Presence::Present) {
    const AnnCacheEntry& old = *found.object;
    if (old.signature == entry->signature && old.generation == entry->generation &&
        entry_is_current(locked, table, old)) {
      return Ptr(std::move(found.object));
    }
    if (old.generation > entry->generation) return entry;
    replaced = std::move(found.object);
  }
  locked.put<AnnCacheEntry>(key, std::const_pointer_cast<AnnCacheEntry>(entry));
  return entry;
}

void ann_cache_publish_persisted(core::ExtensionMap& map, std::string_view key, std::string_view table,
                                 std::shared_ptr<const AnnCacheEntry> entry) {
  std::shared_ptr<const void> replaced;
  auto locked = map.lock();
  if (!entry_is_current(locked, table, *entry)) {
    return;
  }
  auto found = locked.lookup<AnnCacheEntry>(key);
  if (found.presence == core::ExtensionMap::Presence::Present && found.object->generation > entry->generation) return;
  replaced = found.object;
  locked.put<AnnCacheEntry>(key, std::const_pointer_cast<AnnCacheEntry>(std::move(entry)));
}

void ann_cache_remove(core::ExtensionMap& map, std::string_view key) {
  std::shared_ptr<AnnCacheEntry> removed;
  auto locked = map.lock();
  removed = locked.get<AnnCacheEntry>(key);
  locked.erase(key);
}

}  // namespace dz::sql
