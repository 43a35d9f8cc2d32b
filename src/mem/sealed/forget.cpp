#include "mem/sealed/forget.hpp"

#include <algorithm>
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

sql::Value id_array(std::span<const int64_t> ids) {
  std::vector<sql::Value> values;
  values.reserve(ids.size());
  for (int64_t id : ids) values.push_back(sql::Value::integer(id));
  return sql::Value::array(std::move(values));
}

// What one read of the region's rows among the ids decides: the atoms to
// forget (the immutable ones left out unless forced), their key bindings
// in a sealed region, and the immutable ids skipped, ascending.
struct Chosen {
  std::vector<int64_t> remaining;  // `ids` without the skipped atoms, order and repeats kept
  std::vector<int64_t> present;    // the region's atoms among `remaining`, ascending
  std::vector<KeyBinding> bindings;
  std::vector<int64_t> skipped;
};

// Requires: engine lock held.
Result<Chosen, MemoryError> choose_atoms(sql::Connection& conn, const RegionHandle& region,
                                         std::span<const int64_t> ids, bool skip_immutable,
                                         const CancelFlag& cancel) {
  Chosen out;
  out.remaining.assign(ids.begin(), ids.end());
  const bool sealed = region.encrypted();
  if (ids.empty()) return out;
  const sql::Value params[] = {sql::Value::integer(region.region_id), id_array(ids)};
  sql::QueryResult rows = DZ_TRY(query(
      conn,
      fmt::format("SELECT id, immutable{} FROM {} WHERE region_id = $1 AND id = ANY($2)",
                  sealed ? ", key_slot, key_gen" : "", region.atom_table),
      params));
  std::set<int64_t> immutable;
  std::vector<const sql::Row*> kept;
  for (const sql::Row& row : rows.rows) {
    DZ_CHECK(check_cancel(cancel));
    const int64_t id = DZ_TRY(value_as_i64(row[0]));
    if (skip_immutable && row[1].is(sql::ValueKind::Integer) && row[1].as_integer() == 1) {
      immutable.insert(id);
      continue;
    }
    kept.push_back(&row);
    out.present.push_back(id);
  }
  std::sort(out.present.begin(), out.present.end());
  if (sealed) {
    out.bindings.reserve(kept.size());
    for (const sql::Row* row : kept) {
      out.bindings.push_back(DZ_TRY(KeyBinding::from_values(DZ_TRY(value_as_i64((*row)[0])), (*row)[2], (*row)[3])));
    }
  }
  std::erase_if(out.remaining, [&](int64_t id) { return immutable.contains(id); });
  out.skipped.assign(immutable.begin(), immutable.end());
  return out;
}

// Forgets the region's atoms among `ids`; with `skip_immutable` the
// immutable ones stay and are named in `skipped`. Nothing is erased or
// deleted when no id remains.
Result<ForgetOutcome, MemoryError> forget_chosen(MemoryEngine& engine, std::string_view name,
                                                 const RegionHandle& region, std::span<const int64_t> ids,
                                                 bool skip_immutable, std::vector<int64_t>& skipped,
                                                 const CancelFlag& cancel) {
  core::DatabaseHandle& db = *engine.database();
  EngineLockGuard guard = engine.lock_engine();
  std::unique_lock<std::mutex> write = guard.lock_memory_write();
  // Keys owed by earlier failed writes go first: a forget never leaves an
  // older erasure undone behind it.
  owed_atom_keys(db).drain(guard);
  auto outcome = [&]() -> Result<ForgetOutcome, MemoryError> {
    auto conn = DZ_TRY(engine.connect());
    DZ_CHECK(engine.revalidate_region(*conn, region, name, false));
    ForgetOutcome done;
    if (region.encrypted()) {
      Chosen chosen = DZ_TRY(choose_atoms(*conn, region, ids, skip_immutable, cancel));
      skipped = std::move(chosen.skipped);
      if (chosen.remaining.empty()) return done;
      DZ_CHECK(refuse_atoms_in_use(db, chosen.bindings));
      // The last point at which the call stops without destroying anything.
      DZ_CHECK(check_cancel(cancel));
      done = DZ_TRY(
          erase_sealed_atoms(db, *conn, region.region_id, region.atom_table, chosen.bindings, true, true, guard));
      note_sealed_write(engine, region, guard);
      return done;
    }
    DZ_CHECK(check_cancel(cancel));
    bool deleting = false;
    done.rows_deleted = DZ_TRY(in_transaction(*conn, [&](sql::Connection& c) -> Result<uint64_t, MemoryError> {
      Chosen chosen = DZ_TRY(choose_atoms(c, region, ids, skip_immutable, cancel));
      skipped = std::move(chosen.skipped);
      deleting = !chosen.remaining.empty();
      // Nothing written: the commit is empty.
      if (!deleting) return uint64_t{0};
      return delete_atoms_and_dependents(c, region.region_id, region.atom_table, chosen.present, true, true);
    }));
    if (deleting && region.cache_slot) guard.defer(region.cache_slot->take());
    return done;
  }();
  if (!outcome) engine.defer_detach_on_not_found(name, region.region_id, outcome.error(), guard);
  write.unlock();
  return outcome;
}

}  // namespace

Result<ForgetOutcome, MemoryError> forget_atoms(MemoryEngine& engine, std::string_view name,
                                                const RegionHandle& region, std::span<const int64_t> ids,
                                                const CancelFlag& cancel) {
  std::vector<int64_t> skipped;
  return forget_chosen(engine, name, region, ids, false, skipped, cancel);
}

Result<ErasureReceipt, MemoryError> forget(MemoryEngine& engine, std::string_view region_name,
                                           std::span<const int64_t> ids, bool force) {
  const CancelFlag cancel = engine.database()->cancel_token();
  DZ_CHECK(check_cancel(cancel));
  const std::string name = ascii_lowercase(region_name);
  RegionHandle region = DZ_TRY(engine.resolve_region(name));
  std::vector<int64_t> skipped;
  ForgetOutcome outcome = DZ_TRY(forget_chosen(engine, name, region, ids, !force, skipped, cancel));
  return make_erasure_receipt(region.encrypted(), std::move(outcome), std::move(skipped));
}

}  // namespace dz::mem
