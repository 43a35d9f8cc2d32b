// Turning a region name into a handle, and confirming under the engine lock
// that the stored row still matches the handle an operation works with.
#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "mem/engine/memory_engine.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/engine/region_checks.hpp"

namespace dz::mem {

using sql::Value;
using sql::ValueKind;

Result<RegionHandle, MemoryError> MemoryEngine::resolve_region(std::string_view name) {
  if (auto handle = shared_->lookup(name)) return std::move(*handle);
  return *DZ_TRY(resolve_unattached(name));
}

Result<std::shared_ptr<const RegionHandle>, MemoryError> MemoryEngine::resolve_region_shared(std::string_view name) {
  if (auto handle = shared_->lookup_shared(name)) return handle;
  return resolve_unattached(name);
}

Result<std::shared_ptr<const RegionHandle>, MemoryError> MemoryEngine::resolve_unattached(std::string_view name) {
  auto conn = DZ_TRY(connect());
  std::optional<RegionRow> row = DZ_TRY(fetch_region_row(*conn, name));
  // Another operation may have attached the region meanwhile.
  if (auto handle = shared_->lookup_shared(name)) return handle;
  if (!row) return fail(MemoryError::region_not_found(std::string(name)));
  return fail(MemoryError::region_not_attached(std::string(name)));
}

Result<void, MemoryError> MemoryEngine::revalidate_region(sql::Connection& conn, const RegionHandle& handle,
                                                          std::string_view name, bool allow_repair_phase) {
  // Both read before the check: when the table moves on during it, the
  // version recorded is one that no later check sees again.
  std::optional<RegionTableState> state;
  if (const std::optional<uint64_t> seen = conn.committed_view_generation())
    state = region_table_state_at(*db_, *seen);
  const uint64_t epoch = db_->erasure_epoch();
  if (state && validations_->passed(handle, name, *state, epoch)) return {};
  const bool marked = DZ_TRY(check_region_row(conn, handle, name, allow_repair_phase));
  // A pass with a re-embed mark depends on `allow_repair_phase`: never kept.
  if (state && !marked && db_->erasure_epoch() == epoch) validations_->record(handle, name, *state, epoch);
  return {};
}

Result<bool, MemoryError> MemoryEngine::check_region_row(sql::Connection& conn, const RegionHandle& handle,
                                                         std::string_view name, bool allow_repair_phase) {
  auto not_found = [&] { return MemoryError::region_not_found(std::string(name)); };
  std::array<Value, 1> params{Value::integer(handle.region_id)};
  sql::QueryResult result = DZ_TRY(query(conn,
                                         "SELECT name, encrypted, rsk_slot, rsk_gen, embedding_dim, embedding_metric, "
                                         "model_id, CAST(metadata AS TEXT) FROM memory_regions WHERE id = $1",
                                         params));
  if (result.rows.empty()) return fail(not_found());
  const sql::Row& row = result.rows.front();
  if (row.size() < 8) return fail(MemoryError::invalid_data(fmt::format("region row has {} columns, expected 8", row.size())));

  bool encrypted = DZ_TRY(decode_stored_flag(row[1], "encrypted"));
  std::string stored_name = DZ_TRY(value_as_text(row[0]));
  if (stored_name != name || encrypted != handle.encrypted()) return fail(not_found());

  if (!row[4].is(ValueKind::Integer))
    return fail(MemoryError::invalid_data(fmt::format("expected integer, got {}", value_debug(row[4]))));
  if (row[4].as_integer() < 0 || row[4].as_integer() > 65535)
    return fail(MemoryError::invalid_data("stored embedding_dim out of range"));
  auto dim = static_cast<uint16_t>(row[4].as_integer());
  std::string metric_text = DZ_TRY(value_as_text(row[5]));
  EmbeddingMetric metric = DZ_TRY(parse_metric_name(metric_text));
  std::string model = DZ_TRY(value_as_text(row[6]));
  if (dim != handle.dim || metric != handle.metric || !handle.model_id || *handle.model_id != model)
    return fail(MemoryError::invalid_data(fmt::format(
        "region '{}' was re-embedded to '{}' ({} dim) while this handle was in use; re-attach it before reading or "
        "writing again",
        name, model, dim)));

  std::optional<std::string> metadata;
  if (row[7].is(ValueKind::Text)) {
    metadata = std::string(row[7].as_text());
  } else if (!row[7].is_null()) {
    return fail(MemoryError::invalid_data(fmt::format("memory region {} has unreadable metadata", handle.region_id)));
  }
  std::optional<ReembedMark> mark = DZ_TRY(parse_reembed_mark(metadata, handle.region_id));
  if (mark) {
    DZ_CHECK(check_repair_mark(*mark, model, dim, metric, handle.region_id));
    if (!(allow_repair_phase && mark->phase == ReembedPhase::Repair))
      return fail(stopped_during_reembed(name, mark->to_model));
  }

  if (encrypted) {
    std::optional<uint32_t> slot = DZ_TRY(decode_rsk_slot(row[2]));
    if (!slot) return fail(not_found());
    std::optional<int64_t> generation = DZ_TRY(decode_key_generation(row[3]));
    if (!generation) return fail(not_found());
    auto record = db_->read_region_slot(*slot);
    if (!record) {
      const storage::IoError* io = record.error().io_error();
      if (record.error().is(storage::StorageErrorKind::Io) && io && io->kind == storage::IoErrorKind::NotFound)
        return fail(not_found());
      return fail(MemoryError::storage(std::move(record).error()));
    }
    secure_zero(record->wrapped_key.data(), record->wrapped_key.size());
    if (record->state != core::SlotState::Live || record->owner != static_cast<uint64_t>(handle.region_id) ||
        record->generation != static_cast<uint64_t>(*generation))
      return fail(not_found());
  }
  return mark.has_value();
}

void MemoryEngine::defer_detach_on_not_found(std::string_view name, int64_t region_id, const MemoryError& error,
                                             EngineLockGuard& guard) {
  if (!error.is(MemoryErrorKind::RegionNotFound)) return;
  guard.defer(shared_->detach_attached_region(name, region_id));
}

namespace {

// The highest atom id of the region in `table`, none when it holds no atom.
Result<std::optional<int64_t>, MemoryError> region_highest_atom_id(sql::Connection& conn, std::string_view table,
                                                                   int64_t region_id, const CancelFlag& cancel) {
  // The table's last row, read backward from the end of its tree: when the
  // region owns it (a table that serves one region, or the region written
  // last), its id is the region's highest and nothing else is read.
  const sql::QueryResult last =
      DZ_TRY(query(conn, fmt::format("SELECT id, region_id FROM {} ORDER BY id DESC LIMIT 1", table)));
  if (last.rows.empty()) return std::optional<int64_t>();
  const sql::Row& tail = last.rows[0];
  if (tail.size() == 2 && tail[0].is(ValueKind::Integer) && tail[1].is(ValueKind::Integer) &&
      tail[1].as_integer() == region_id)
    return std::optional<int64_t>(tail[0].as_integer());
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  // Otherwise the region's ids come from its (region_id, ...) index alone: a
  // MAX(id) or GROUP BY would read every full row, vectors included.
  const std::array<Value, 1> params{Value::integer(region_id)};
  sql::QueryResult result = DZ_TRY(query(conn, fmt::format("SELECT id FROM {} WHERE region_id = $1", table), params));
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  std::optional<int64_t> highest;
  for (const sql::Row& row : result.rows) {
    if (row.empty() || !row[0].is(ValueKind::Integer))
      return fail(MemoryError::invalid_data(
          fmt::format("expected integer, got {}", row.empty() ? "Null" : value_debug(row[0]))));
    highest = std::max(highest.value_or(row[0].as_integer()), row[0].as_integer());
  }
  return highest;
}

}  // namespace

Result<int64_t, MemoryError> MemoryEngine::region_max_atom_id(sql::Connection& conn, std::string_view table,
                                                              int64_t region_id, const CancelFlag& cancel) {
  const uint64_t generation = db_->manager().generation();
  {
    std::lock_guard lock(max_atom_id_mu_);
    auto it = max_atom_id_cache_.find(table);
    if (it != max_atom_id_cache_.end() && it->second.generation == generation) {
      auto found = it->second.max_by_region.find(region_id);
      if (found != it->second.max_by_region.end()) return found->second;
    }
  }
  std::optional<int64_t> highest;
  if (conn.schema().table(table)) highest = DZ_TRY(region_highest_atom_id(conn, table, region_id, cancel));
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  const int64_t out = highest.value_or(0);
  std::lock_guard lock(max_atom_id_mu_);
  MaxAtomIdEntry& entry = max_atom_id_cache_[std::string(table)];
  if (entry.generation != generation) entry = MaxAtomIdEntry{generation, {}};
  entry.max_by_region.insert_or_assign(region_id, out);
  return out;
}

}  // namespace dz::mem
