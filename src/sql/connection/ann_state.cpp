#include "sql/connection/ann_state.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

#include "sql/access/ann/ann_cache.hpp"
#include "sql/schema/names.hpp"

namespace dz::sql {

namespace {
std::atomic<AnnCacheBoundsReader> g_bounds_reader{nullptr};
}  // namespace

void install_ann_cache_bounds_reader(AnnCacheBoundsReader reader) { g_bounds_reader.store(reader); }

void ann_state_mark_pending(core::ExtensionMap::Locked& map, std::string_view table, uint64_t txn_id) {
  const std::string key = ann_meta_key_pending(table);
  auto list = std::make_shared<AnnPendingList>();
  if (auto old = map.get<AnnPendingList>(key)) list->txn_ids = old->txn_ids;
  if (std::find(list->txn_ids.begin(), list->txn_ids.end(), txn_id) == list->txn_ids.end()) {
    list->txn_ids.push_back(txn_id);
  }
  map.put(key, std::move(list));
}

void ann_state_unmark_pending(core::ExtensionMap::Locked& map, std::string_view table, uint64_t txn_id) {
  const std::string key = ann_meta_key_pending(table);
  auto old = map.get<AnnPendingList>(key);
  if (!old) return;
  auto list = std::make_shared<AnnPendingList>(*old);
  std::erase(list->txn_ids, txn_id);
  if (list->txn_ids.empty()) {
    map.erase(key);
  } else {
    map.put(key, std::move(list));
  }
}

void ann_state_mark_failed(core::ExtensionMap::Locked& map, uint64_t txn_id, std::string_view table) {
  map.erase_prefix(ann_cache_prefix(table));
  const std::string key = ann_meta_key_failed_commit(table);
  uint64_t id = txn_id;
  if (auto old = map.get<AnnFailedCommit>(key)) id = std::max(id, old->txn_id);
  map.put(key, std::make_shared<AnnFailedCommit>(AnnFailedCommit{id}));
  ann_state_unmark_pending(map, table, txn_id);
}

bool ann_state_clear_failed(core::ExtensionMap::Locked& map, std::string_view table, uint64_t txn_id) {
  const std::string key = ann_meta_key_failed_commit(table);
  auto old = map.get<AnnFailedCommit>(key);
  if (!old || old->txn_id >= txn_id) return false;
  map.erase(key);
  return true;
}

void ann_state_bump_dml_gen(core::ExtensionMap::Locked& map, std::string_view table, uint64_t generation) {
  map.erase_prefix(ann_cache_prefix(table));
  const std::string key = ann_meta_key_dml_gen(table);
  uint64_t g = generation;
  if (auto old = map.get<AnnDmlGeneration>(key)) g = std::max(g, old->generation);
  map.put(key, std::make_shared<AnnDmlGeneration>(AnnDmlGeneration{g}));
}

std::optional<uint64_t> ann_meta_dml_gen(const core::ExtensionMap::Locked& map, std::string_view table) {
  auto v = map.get<AnnDmlGeneration>(ann_meta_key_dml_gen(table));
  if (!v) return std::nullopt;
  return v->generation;
}

bool ann_state_record_append(core::ExtensionMap::Locked& map, std::string_view table, uint64_t generation,
                             int64_t min_row) {
  const std::string key = ann_meta_key_append_history(table);
  auto history = std::make_shared<AnnAppendHistory>();
  if (auto old = map.get<AnnAppendHistory>(key)) *history = *old;
  ann_history_add(*history, generation, min_row);
  const AnnAppendHistory& h = *history;
  map.put(key, std::move(history));

  const AnnCacheBoundsReader reader = g_bounds_reader.load();
  bool ok = true;
  map.for_each_any_with_prefix(ann_cache_prefix(table), [&](std::string_view, std::type_index type, const void* obj) {
    std::optional<AnnCacheBounds> bounds;
    if (type == std::type_index(typeid(AnnCacheEntry))) {
      const auto* entry = static_cast<const AnnCacheEntry*>(obj);
      bounds = AnnCacheBounds{entry->generation, entry->max_row_id};
    } else if (reader != nullptr) {
      bounds = reader(type, obj);
    }
    if (!bounds) return true;  // not a cached index
    ok = ann_history_absorbable(h, bounds->build_generation, bounds->row_bound);
    return ok;
  });
  return ok;
}

bool ann_state_record_update(core::ExtensionMap::Locked& map, std::string_view table, uint64_t generation,
                             std::span<const uint16_t> columns) {
  const std::string key = ann_meta_key_column_gen(table);
  auto changes = std::make_shared<AnnColumnGenerations>();
  if (auto old = map.get<AnnColumnGenerations>(key)) *changes = *old;
  ann_columns_add(*changes, generation, columns);
  map.put(key, std::move(changes));

  bool ok = true;
  map.for_each_any_with_prefix(ann_cache_prefix(table), [&](std::string_view, std::type_index type, const void* obj) {
    if (type != std::type_index(typeid(AnnCacheEntry))) {
      ok = false;
      return false;
    }
    const auto& signature = static_cast<const AnnCacheEntry*>(obj)->signature;
    for (const uint16_t c : signature.read_columns()) {
      if (std::binary_search(columns.begin(), columns.end(), c)) ok = false;
    }
    return ok;
  });
  return ok;
}

}  // namespace dz::sql
