#include <map>

#include <fmt/format.h>

#include "mem/engine/engine_lock_guard.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/engine/region_row.hpp"
#include "mem/engine/startup_repairs.hpp"

namespace dz::mem {

namespace {

bool is_missing_store(const storage::StorageError& e) {
  const storage::IoError* io = e.io_error();
  return e.is(storage::StorageErrorKind::Io) && io && io->kind == storage::IoErrorKind::NotFound;
}

}  // namespace

Result<void, MemoryError> verify_region_key_bindings(const std::shared_ptr<core::DatabaseHandle>& db) {
  EngineLockGuard guard(db);
  auto conn = sql::Connection::open(db);
  if (!conn) return fail(MemoryError(std::move(conn).error()));

  auto listed = db->list_region_slots();
  if (!listed) {
    // Without the store no key can be judged; a missing file is only
    // absence while no encrypted region claims a slot in it.
    if (!is_missing_store(listed.error())) return fail(MemoryError::storage(std::move(listed).error()));
    sql::QueryResult claimed = DZ_TRY(
        query(**conn, "SELECT id FROM memory_regions WHERE encrypted = 1 AND rsk_slot IS NOT NULL LIMIT 1"));
    if (!claimed.rows.empty()) return fail(MemoryError::storage(std::move(listed).error()));
    return {};
  }
  if (listed->empty()) return {};

  sql::QueryResult rows =
      DZ_TRY(query(**conn, "SELECT id, rsk_slot, rsk_gen FROM memory_regions WHERE encrypted = 1 AND rsk_slot IS NOT NULL"));
  std::map<std::pair<uint32_t, int64_t>, int64_t> bindings;
  for (const sql::Row& row : rows.rows) {
    std::optional<int64_t> generation = DZ_TRY(decode_key_generation(row[2]));
    if (!generation) continue;
    if (!row[0].is(sql::ValueKind::Integer) || row[0].as_integer() < 0) continue;
    if (!row[1].is(sql::ValueKind::Integer) || row[1].as_integer() < 0 || row[1].as_integer() > int64_t{UINT32_MAX})
      continue;
    bindings[{static_cast<uint32_t>(row[1].as_integer()), row[0].as_integer()}] = *generation;
  }
  for (const core::LiveRegionSlot& slot : *listed) {
    auto it = bindings.find({slot.slot, static_cast<int64_t>(slot.region_id)});
    if (it != bindings.end() && static_cast<uint64_t>(it->second) == slot.generation) continue;
    core::CallerContext ctx = guard.context();
    if (auto erased = db->forget_region_key(ctx, slot.slot, slot.region_id, slot.generation); !erased)
      return fail(MemoryError::storage(std::move(erased).error()));
  }
  return {};
}

}  // namespace dz::mem
