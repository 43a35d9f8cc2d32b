#include "mem/engine/region_drop.hpp"

#include <array>

#include <fmt/format.h>

#include "base/secure.hpp"
#include "mem/annseg/annseg_record.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/engine/region_row.hpp"
#include "mem/engine/startup_repairs.hpp"

namespace dz::mem {

using sql::Value;
using sql::ValueKind;

Result<std::vector<SimilarityPair>, MemoryError> collect_drop_region_items(std::span<const sql::Row> rows) {
  std::vector<SimilarityPair> pairs;
  for (const sql::Row& row : rows) {
    for (size_t i = 0; i < 2; ++i)
      if (!row[i].is(ValueKind::Integer))
        return fail(MemoryError::invalid_data(fmt::format("expected integer, got {}", value_debug(row[i]))));
    pairs.emplace_back(row[0].as_integer(), row[1].as_integer());
  }
  return pairs;
}

std::vector<CatalogStatement> build_region_drop_statements(int64_t region_id, std::span<const std::string> tables,
                                                           std::span<const SimilarityPair> pairs) {
  std::vector<CatalogStatement> out;
  auto by_region = [&](std::string sql) { out.push_back({std::move(sql), {Value::integer(region_id)}}); };
  for (const auto& [src, dst] : pairs)
    out.push_back({"DELETE FROM memory_edges WHERE src_id = $1 AND dst_id = $2 AND kind = 'similar_to'",
                   {Value::integer(src), Value::integer(dst)}});
  by_region("DELETE FROM memory_similarity_edges WHERE src_id IN (SELECT src_id FROM memory_similarity_policies "
            "WHERE region_id = $1)");
  by_region("DELETE FROM memory_similarity_policies WHERE region_id = $1");
  for (const std::string& t : tables) {
    by_region(fmt::format("DELETE FROM memory_similarity_edges WHERE src_id IN (SELECT id FROM {0} WHERE region_id = "
                          "$1) OR dst_id IN (SELECT id FROM {0} WHERE region_id = $1)",
                          t));
    by_region(fmt::format("DELETE FROM memory_edges WHERE src_id IN (SELECT id FROM {0} WHERE region_id = $1) OR "
                          "dst_id IN (SELECT id FROM {0} WHERE region_id = $1)",
                          t));
    by_region(fmt::format("DELETE FROM {} WHERE region_id = $1", t));
  }
  by_region("DELETE FROM memory_idempotency WHERE region_id = $1");
  by_region("DELETE FROM memory_regions WHERE id = $1");
  return out;
}

Result<std::vector<SimilarityPair>, MemoryError> read_region_similarity_pairs(sql::Connection& conn,
                                                                             int64_t region_id) {
  std::array<Value, 1> params{Value::integer(region_id)};
  sql::QueryResult edges = DZ_TRY(query(conn,
                                        "SELECT e.src_id, e.dst_id FROM memory_similarity_edges e JOIN "
                                        "memory_similarity_policies p ON p.src_id = e.src_id WHERE p.region_id = $1",
                                        params));
  return collect_drop_region_items(edges.rows);
}

Result<void, MemoryError> ensure_atoms_not_in_use(std::span<const core::KeyBinding> bindings,
                                                  core::DatabaseHandle& db) {
  std::vector<int64_t> ids;
  ids.reserve(bindings.size());
  for (const auto& b : bindings) ids.push_back(b.atom_id);
  if (auto used = db.first_atom_in_use(ids); !used) return fail(MemoryError::storage(std::move(used).error()));
  return {};
}

Result<void, MemoryError> drop_region_txn(sql::Connection& conn, std::span<const CatalogStatement> statements) {
  return in_transaction(conn, [&](sql::Connection& c) -> Result<void, MemoryError> {
    for (const auto& s : statements) DZ_TRY(execute_params(c, s.sql, s.params));
    return {};
  });
}

Result<void, MemoryError> run_cleanup_statements(sql::Connection& conn, std::span<const CatalogStatement> statements) {
  auto out = conn.execute_recovery_batch(statements);
  if (!out) return fail(MemoryError(std::move(out).error()));
  return {};
}

namespace {

// The key bindings of the region's rows in every atom table that exists.
Result<std::vector<core::KeyBinding>, MemoryError> read_region_bindings(sql::Connection& conn, int64_t region_id,
                                                                        std::span<const std::string> tables) {
  std::vector<core::KeyBinding> bindings;
  std::array<Value, 1> params{Value::integer(region_id)};
  for (const std::string& t : tables) {
    if (!conn.schema().table(t)) continue;
    sql::QueryResult r =
        DZ_TRY(query(conn, fmt::format("SELECT id, key_slot, key_gen FROM {} WHERE region_id = $1", t), params));
    for (const sql::Row& row : r.rows) {
      for (size_t i = 0; i < 3; ++i)
        if (!row[i].is(ValueKind::Integer))
          return fail(MemoryError::invalid_data(fmt::format("expected integer, got {}", value_debug(row[i]))));
      if (row[1].as_integer() < 0 || row[1].as_integer() > int64_t{UINT32_MAX})
        return fail(MemoryError::invalid_data("key_slot out of range"));
      bindings.push_back({row[0].as_integer(), static_cast<uint32_t>(row[1].as_integer()), row[2].as_integer()});
    }
  }
  return bindings;
}

}  // namespace

Result<void, MemoryError> MemoryEngine::drop_region(std::string_view name_in) {
  CancelFlag cancel = db_->cancel_token();
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  const std::string name = ascii_lowercase(name_in);

  EngineLockGuard guard(db_);
  std::unique_lock<std::mutex> write = guard.lock_memory_write();
  EngineConnection conn = DZ_TRY(connect());
  std::optional<RegionRow> row = DZ_TRY(fetch_region_row(*conn, name));
  if (!row) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    if (std::unique_ptr<DeferredDetach> removed = shared_->detach_attached_region(name, std::nullopt)) {
      const int64_t id = removed->region_id;
      guard.defer(std::move(removed));
      for (auto& object : db_->notify_region_observers(static_cast<uint64_t>(id))) guard.defer(std::move(object));
    }
    return {};
  }
  if (db_->region_in_use(static_cast<uint64_t>(row->id)))
    return fail(MemoryError::storage(storage::StorageError::region_in_use(static_cast<uint64_t>(row->id))));

  std::vector<std::string> tables = DZ_TRY(region_row_atom_table(*conn, *row));
  const std::vector<SimilarityPair> pairs = DZ_TRY(read_region_similarity_pairs(*conn, row->id));
  std::vector<CatalogStatement> statements = build_region_drop_statements(row->id, tables, pairs);

  std::vector<core::KeyBinding> bindings;
  bool region_key_live = false;
  if (row->encrypted) {
    bindings = DZ_TRY(read_region_bindings(*conn, row->id, tables));
    if (!row->rsk_slot)
      return fail(MemoryError::invalid_data(fmt::format(
          "encrypted region '{}' has no key slot; refusing to delete its rows without destroying a key", name)));
    if (!row->rsk_gen)
      return fail(MemoryError::invalid_data(
          fmt::format("encrypted region '{}' has no key generation; refusing to destroy it", name)));
    // An unreadable (or missing) region key store proves nothing about the
    // key: refuse rather than leave a live key behind deleted rows.
    auto slot = db_->read_region_slot(*row->rsk_slot);
    if (!slot) return fail(MemoryError::storage(std::move(slot).error()));
    secure_zero(slot->wrapped_key.data(), slot->wrapped_key.size());
    const bool ours = slot->state == core::SlotState::Live && slot->owner == static_cast<uint64_t>(row->id);
    if (ours && slot->generation != static_cast<uint64_t>(*row->rsk_gen))
      return fail(MemoryError::invalid_data(
          fmt::format("encrypted region '{}' key generation is stale; refusing to destroy rows", name)));
    region_key_live = ours;
    DZ_CHECK(ensure_atoms_not_in_use(bindings, *db_));
  }
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());

  auto detach_and_notify = [&] {
    guard.defer(shared_->detach_attached_region(name, row->id));
    for (auto& object : db_->notify_region_observers(static_cast<uint64_t>(row->id))) guard.defer(std::move(object));
  };
  if (!row->encrypted) {
    detach_and_notify();
    return drop_region_txn(*conn, statements);
  }

  // Keys first, rows last: once the region key is gone the rows can never
  // be read again, so they go through the batch that no cancel interrupts.
  DZ_CHECK(invalidate_sealed_ann_segment(*db_, *conn, row->id, tables.front(), guard));
  if (region_key_live) {
    core::CallerContext ctx = guard.context();
    if (auto forgotten = db_->forget_region_key(ctx, *row->rsk_slot, static_cast<uint64_t>(row->id),
                                                static_cast<uint64_t>(*row->rsk_gen));
        !forgotten)
      return fail(MemoryError::storage(std::move(forgotten).error()));
  }
  detach_and_notify();
  if (!bindings.empty()) {
    core::CallerContext ctx = guard.context();
    if (auto erased = db_->tombstone_atom_keys(ctx, bindings); !erased)
      return fail(MemoryError::storage(std::move(erased).error()));
  }
  return run_cleanup_statements(*conn, statements);
}

}  // namespace dz::mem
