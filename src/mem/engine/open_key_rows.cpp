#include "mem/engine/open_key_rows.hpp"

#include <atomic>

#include "mem/sealed/key_bindings.hpp"

namespace dz::mem {

namespace {

std::atomic<uint64_t> g_counts_from_kept{0};

std::string map_key(std::string_view table) { return "mem:open-key-rows:" + std::string(table); }

}  // namespace

void keep_open_key_rows(core::DatabaseHandle& db, std::string_view table, std::shared_ptr<OpenKeyRows> rows) {
  auto locked = db.extensions()->lock();
  if (locked.lookup<OpenKeyRows>(map_key(table)).presence == core::ExtensionMap::Presence::OtherType) return;
  locked.put<OpenKeyRows>(map_key(table), std::move(rows));
}

std::shared_ptr<const OpenKeyRows> open_key_rows_in_state(core::DatabaseHandle& db, std::string_view table,
                                                          const AtomTableState& state) {
  const std::string key = map_key(table);
  std::shared_ptr<const OpenKeyRows> stale;  // released after the map's lock
  auto locked = db.extensions()->lock();
  auto found = locked.lookup<OpenKeyRows>(key);
  if (found.presence != core::ExtensionMap::Presence::Present) return nullptr;
  if (found.object->state == state) return std::move(found.object);
  stale = std::move(found.object);
  locked.erase(key);
  return nullptr;
}

Result<uint64_t, MemoryError> count_kept_live(core::DatabaseHandle& db, const OpenKeyRows& rows, int64_t region_id,
                                              std::string_view kind, int64_t now, const CancelFlag& cancel) {
  std::vector<KeyBinding> bindings;
  for (const OpenKeyRow& row : rows.rows) {
    if (row.region_id != region_id || row.kind != kind) continue;
    if (row.expires_at && *row.expires_at <= now) continue;
    bindings.push_back(row.binding);
  }
  g_counts_from_kept.fetch_add(1, std::memory_order_relaxed);
  if (bindings.empty()) return uint64_t{0};
  std::vector<uint8_t> live = DZ_TRY(read_atom_keys_batch(db, bindings));
  uint64_t count = 0;
  for (uint8_t l : live) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    count += l;
  }
  return count;
}

uint64_t counts_from_open_key_rows() { return g_counts_from_kept.load(std::memory_order_relaxed); }

}  // namespace dz::mem
