#include "mem/sealed/forget.hpp"

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mem/atoms/atom_records.hpp"
#include "mem/atoms/id_lists.hpp"
#include "mem/atoms/insert_core.hpp"
#include "mem/atoms/pending_atom_keys.hpp"
#include "mem/atoms/write_frame.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/sealed/atom_deletion.hpp"
#include "mem/sealed/key_bindings.hpp"
#include "mem/sealed/sealed_erasure.hpp"

namespace dz::mem {
namespace {

// Removes the immutable atoms from `ids` (every occurrence) and returns
// them ascending. Requires: engine lock held.
Result<std::vector<int64_t>, MemoryError> filter_immutable(sql::Connection& conn, const RegionHandle& region,
                                                           std::vector<int64_t>& ids, const CancelFlag& cancel) {
  const sql::Value params[] = {sql::Value::integer(region.region_id)};
  sql::QueryResult rows = DZ_TRY(query(
      conn, fmt::format("SELECT id FROM {} WHERE region_id = $1 AND id IN ({}) AND immutable = 1", region.atom_table,
                        join_ids_spaced(ids)),
      params));
  std::set<int64_t> immutable;
  for (const sql::Row& row : rows.rows) {
    DZ_CHECK(check_cancel(cancel));
    immutable.insert(DZ_TRY(value_as_i64(row[0])));
  }
  std::erase_if(ids, [&](int64_t id) { return immutable.contains(id); });
  return std::vector<int64_t>(immutable.begin(), immutable.end());
}

}  // namespace

Result<ForgetOutcome, MemoryError> forget_atoms(MemoryEngine& engine, std::string_view name,
                                                const RegionHandle& region, std::span<const int64_t> ids,
                                                const CancelFlag& cancel) {
  core::DatabaseHandle& db = *engine.database();
  EngineLockGuard guard = engine.lock_engine();
  std::unique_lock<std::mutex> write = guard.lock_memory_write();
  // Keys owed by earlier failed writes go first: a forget never leaves an
  // older erasure undone behind it.
  owed_atom_keys(db).drain(guard);
  const std::string id_list = join_ids_spaced(ids);
  auto outcome = [&]() -> Result<ForgetOutcome, MemoryError> {
    auto conn = DZ_TRY(engine.connect());
    DZ_CHECK(engine.revalidate_region(*conn, region, name, false));
    ForgetOutcome done;
    if (region.encrypted()) {
      std::vector<KeyBinding> bindings =
          DZ_TRY(read_key_bindings_for_ids(*conn, region.region_id, region.atom_table, id_list));
      DZ_CHECK(refuse_atoms_in_use(db, bindings));
      // The last point at which the call stops without destroying anything.
      DZ_CHECK(check_cancel(cancel));
      done = DZ_TRY(erase_sealed_atoms(db, *conn, region.region_id, region.atom_table, bindings, true, true, guard));
      note_sealed_write(engine, region, guard);
    } else {
      DZ_CHECK(check_cancel(cancel));
      done.rows_deleted = DZ_TRY(in_transaction(*conn, [&](sql::Connection& c) -> Result<uint64_t, MemoryError> {
        const std::vector<int64_t> atoms = DZ_TRY(region_atoms_among(c, region.region_id, region.atom_table, ids));
        return delete_atoms_and_dependents(c, region.region_id, region.atom_table, atoms, true, true);
      }));
      if (region.cache_slot) guard.defer(region.cache_slot->take());
    }
    return done;
  }();
  if (!outcome) engine.defer_detach_on_not_found(name, region.region_id, outcome.error(), guard);
  write.unlock();
  return outcome;
}

Result<ErasureReceipt, MemoryError> forget(MemoryEngine& engine, std::string_view region_name,
                                           std::span<const int64_t> ids, bool force) {
  const CancelFlag cancel = engine.database()->cancel_token();
  DZ_CHECK(check_cancel(cancel));
  const std::string name = ascii_lowercase(region_name);
  RegionHandle region = DZ_TRY(engine.resolve_region(name));
  std::vector<int64_t> remaining(ids.begin(), ids.end());
  std::vector<int64_t> skipped;
  {
    EngineLockGuard guard = engine.lock_engine();
    auto filtered = [&]() -> Result<void, MemoryError> {
      auto conn = DZ_TRY(engine.connect());
      DZ_CHECK(engine.revalidate_region(*conn, region, name, false));
      if (!remaining.empty() && !force) skipped = DZ_TRY(filter_immutable(*conn, region, remaining, cancel));
      return {};
    }();
    if (!filtered) {
      engine.defer_detach_on_not_found(name, region.region_id, filtered.error(), guard);
      return fail(std::move(filtered).error());
    }
  }
  DZ_CHECK(check_cancel(cancel));
  ForgetOutcome outcome;
  if (!remaining.empty()) {
    auto done = forget_atoms(engine, name, region, remaining, cancel);
    if (!done) return fail(std::move(done).error());
    outcome = std::move(*done);
  }
  return make_erasure_receipt(region.encrypted(), std::move(outcome), std::move(skipped));
}

}  // namespace dz::mem
