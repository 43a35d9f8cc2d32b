#include "mem/recall/attachment_checks.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <absl/container/flat_hash_set.h>

#include "mem/atoms/atom_records.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/atoms/id_lists.hpp"
#include "mem/atoms/live_keys.hpp"
#include "mem/engine/memory_sql.hpp"

namespace dz::mem {

Result<core::RegionPin, MemoryError> check_attached(MemoryEngine& engine, std::string_view name,
                                                    const RegionHandle& handle, const CancelFlag& cancel) {
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  std::unique_ptr<DeferredDetach> detached;
  auto pinned = [&]() -> Result<core::RegionPin, MemoryError> {
    EngineLockGuard guard = engine.lock_engine();
    auto conn = DZ_TRY(engine.connect());
    if (auto valid = engine.revalidate_region(*conn, handle, name, false); !valid) {
      if (valid.error().is(MemoryErrorKind::RegionNotFound)) {
        detached = engine.shared()->detach_attached_region(name, handle.region_id);
      }
      return fail(std::move(valid).error());
    }
    return engine.database()->pin_region(static_cast<uint64_t>(handle.region_id));
  }();
  // The removed attachment (and its cache) goes only after the lock is free.
  detached.reset();
  if (!pinned) return pinned;
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  return pinned;
}

Result<void, MemoryError> check_embedding_finite(std::string_view name, uint16_t dim, std::span<const float> vector,
                                                 std::string_view label) {
  if (vector.size() != dim) return fail(MemoryError::dim_mismatch(std::string(name), dim, vector.size()));
  for (size_t i = 0; i < vector.size(); ++i) {
    if (!std::isfinite(vector[i])) {
      return fail(MemoryError::invalid_data(std::string(label) + " embedding for region '" + std::string(name) +
                                            "' has a non-finite component at index " + std::to_string(i)));
    }
  }
  return {};
}

Result<void, MemoryError> require_live_atoms(sql::Connection& conn, core::DatabaseHandle& db,
                                             const RegionHandle& handle, std::string_view name,
                                             std::span<const int64_t> ids) {
  if (ids.empty()) return {};
  // The ids go as one array parameter, so the statement text (and its parse)
  // is the same for every list. The rows are read by id alone and their
  // owner and expiry tested on their own cells: a WHERE clause on those
  // would be an expression evaluated per row, which costs more.
  std::vector<sql::Value> id_values;
  id_values.reserve(ids.size());
  for (int64_t id : ids) id_values.push_back(sql::Value::integer(id));
  const sql::Value params[] = {sql::Value::array(std::move(id_values))};
  const int64_t now = unix_now_micros();
  const std::string_view columns = handle.encrypted() ? "SELECT id, region_id, expires_at, key_slot, key_gen FROM "
                                                      : "SELECT id, region_id, expires_at FROM ";
  std::string statement;
  statement.reserve(columns.size() + handle.atom_table.size() + 20);
  statement.append(columns).append(handle.atom_table).append(" WHERE id = ANY($1)");
  sql::QueryResult rows = DZ_TRY(query(conn, statement, params));
  std::vector<sql::Row> unexpired;
  unexpired.reserve(rows.rows.size());
  for (auto& row : rows.rows) {
    if (stored_owner_live(row[1], row[2], handle.region_id, now)) unexpired.push_back(std::move(row));
  }
  absl::flat_hash_set<int64_t> live;
  if (handle.encrypted()) {
    std::vector<KeyRead> keys = DZ_TRY(filter_live_key_bindings(db, unexpired, 3, 4));
    for (size_t i = 0; i < unexpired.size(); ++i) {
      int64_t id = DZ_TRY(value_as_i64(unexpired[i][0]));
      if (keys[i].live) live.insert(id);
    }
  } else {
    for (const auto& row : unexpired) live.insert(DZ_TRY(value_as_i64(row[0])));
  }
  for (int64_t id : ids) {
    if (!live.contains(id)) return fail(MemoryError::atom_not_live(id, std::string(name)));
  }
  return {};
}

Result<std::optional<core::AtomPinGuard>, MemoryError> pin_rerank_candidates(MemoryEngine& engine,
                                                                             std::string_view name,
                                                                             const RegionHandle& handle,
                                                                             std::span<const int64_t> ids) {
  constexpr size_t kLiveCheckBatch = 256;
  if (!handle.encrypted()) return std::optional<core::AtomPinGuard>();
  const std::vector<int64_t> sorted = sorted_ids(ids);
  if (sorted.empty()) return std::optional<core::AtomPinGuard>();
  if (sorted.front() < 0) {
    return fail(MemoryError::invalid_data("atom id " + std::to_string(sorted.front()) + " cannot name an atom key"));
  }
  std::unique_ptr<DeferredDetach> detached;
  auto pinned = [&]() -> Result<std::optional<core::AtomPinGuard>, MemoryError> {
    EngineLockGuard guard = engine.lock_engine();
    auto conn = DZ_TRY(engine.connect());
    if (auto valid = engine.revalidate_region(*conn, handle, name, false); !valid) {
      if (valid.error().is(MemoryErrorKind::RegionNotFound)) {
        detached = engine.shared()->detach_attached_region(name, handle.region_id);
      }
      return fail(std::move(valid).error());
    }
    for (size_t start = 0; start < sorted.size(); start += kLiveCheckBatch) {
      const size_t n = std::min(kLiveCheckBatch, sorted.size() - start);
      DZ_CHECK(require_live_atoms(*conn, *engine.database(), handle, name, std::span(sorted).subspan(start, n)));
    }
    std::optional<core::AtomPinGuard> pins;
    pins.emplace(engine.database()->pin_atoms(sorted));
    return pins;
  }();
  detached.reset();
  return pinned;
}

}  // namespace dz::mem
