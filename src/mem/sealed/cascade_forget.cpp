#include "mem/sealed/cascade_forget.hpp"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "mem/atoms/atom_records.hpp"
#include "mem/atoms/id_lists.hpp"
#include "mem/atoms/insert_core.hpp"
#include "mem/atoms/pending_atom_keys.hpp"
#include "mem/atoms/write_frame.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/engine/region_row.hpp"
#include "mem/sealed/atom_deletion.hpp"
#include "mem/sealed/key_bindings.hpp"
#include "mem/sealed/sealed_erasure.hpp"

namespace dz::mem {
namespace {

MemoryError closure_too_large() { return MemoryError::work_limit_exceeded(kDependentForgetLimit, "dependent forget"); }

// "region '{name}'", or "region id {id}" when its row is gone.
Result<std::string, MemoryError> describe_region(sql::Connection& conn, int64_t region_id) {
  const sql::Value params[] = {sql::Value::integer(region_id)};
  sql::QueryResult rows = DZ_TRY(query(conn, "SELECT name FROM memory_regions WHERE id = $1", params));
  if (rows.rows.empty()) return fmt::format("region id {}", region_id);
  std::string name = DZ_TRY(value_as_text(rows.rows.front()[0]));
  return fmt::format("region '{}'", name);
}

// The requested ids that are atoms of this region, ascending.
Result<std::vector<int64_t>, MemoryError> find_roots(sql::Connection& conn, const RegionHandle& region,
                                                     std::string_view name, std::span<const int64_t> ids) {
  const std::vector<int64_t> sorted = sorted_ids(ids);
  sql::QueryResult rows = DZ_TRY(query(
      conn, fmt::format("SELECT id, region_id FROM {} WHERE id IN ({})", region.atom_table, join_ids_spaced(sorted))));
  std::vector<int64_t> roots;
  std::optional<std::pair<int64_t, int64_t>> foreign;
  for (const sql::Row& row : rows.rows) {
    const int64_t id = DZ_TRY(value_as_i64(row[0]));
    const int64_t owner = DZ_TRY(value_as_i64(row[1]));
    if (owner != region.region_id) {
      if (!foreign) foreign.emplace(id, owner);
      continue;
    }
    roots.push_back(id);
  }
  if (foreign) {
    std::string other = DZ_TRY(describe_region(conn, foreign->second));
    return fail(MemoryError::invalid_data(
        fmt::format("cascade root {} belongs to {}, not '{}'", foreign->first, other, name)));
  }
  std::sort(roots.begin(), roots.end());
  return roots;
}

}  // namespace

Result<std::vector<int64_t>, MemoryError> find_immutable_ids(sql::Connection& conn, const RegionHandle& region,
                                                             std::span<const int64_t> ids) {
  if (ids.empty()) return std::vector<int64_t>{};
  const sql::Value params[] = {sql::Value::integer(region.region_id)};
  sql::QueryResult rows = DZ_TRY(query(
      conn,
      fmt::format("SELECT id FROM {} WHERE region_id = $1 AND id IN ({}) AND immutable = 1 ORDER BY id",
                  region.atom_table, join_ids_spaced(ids)),
      params));
  std::vector<int64_t> out;
  for (const sql::Row& row : rows.rows) out.push_back(DZ_TRY(value_as_i64(row[0])));
  return out;
}

Result<std::optional<std::vector<int64_t>>, MemoryError> expand_forget_closure(MemoryEngine& engine, const RegionHandle& region,
                                                                      std::string_view name,
                                                                      std::span<const int64_t> ids,
                                                                      const CancelFlag& cancel, bool force,
                                                                      sql::Connection& conn) {
  DZ_CHECK(engine.revalidate_region(conn, region, name, false));
  std::vector<int64_t> roots;
  if (!ids.empty()) roots = DZ_TRY(find_roots(conn, region, name, ids));
  DZ_CHECK(check_cancel(cancel));
  if (roots.empty()) return std::optional<std::vector<int64_t>>();
  if (roots.size() > kDependentForgetLimit) return fail(closure_too_large());

  std::set<int64_t> closure(roots.begin(), roots.end());
  std::vector<int64_t> frontier = std::move(roots);
  const sql::Value params[] = {sql::Value::integer(region.region_id), sql::Value::text("derived_from")};
  while (!frontier.empty()) {
    DZ_CHECK(check_cancel(cancel));
    sql::QueryResult rows = DZ_TRY(query(
        conn,
        fmt::format("SELECT e.src_id FROM memory_edges e JOIN {} a ON a.id = e.src_id AND a.region_id = $1 WHERE "
                    "e.kind = $2 AND e.dst_id IN ({})",
                    region.atom_table, join_ids_spaced(frontier)),
        params));
    std::vector<int64_t> next;
    for (const sql::Row& row : rows.rows) {
      DZ_CHECK(check_cancel(cancel));
      const int64_t id = DZ_TRY(value_as_i64(row[0]));
      if (closure.contains(id)) continue;
      if (closure.size() >= kDependentForgetLimit) return fail(closure_too_large());
      closure.insert(id);
      next.push_back(id);
    }
    frontier = std::move(next);
  }
  DZ_CHECK(check_cancel(cancel));
  std::vector<int64_t> members(closure.begin(), closure.end());
  if (!force) {
    std::vector<int64_t> immutable = DZ_TRY(find_immutable_ids(conn, region, members));
    if (!immutable.empty()) return fail(MemoryError::atom_not_mutable(immutable.front(), std::string(name)));
  }
  DZ_CHECK(check_cancel(cancel));
  return std::optional<std::vector<int64_t>>(std::move(members));
}

Result<ErasureReceipt, MemoryError> forget_cascade(MemoryEngine& engine, std::string_view region_name,
                                                   std::span<const int64_t> ids, bool force) {
  core::DatabaseHandle& db = *engine.database();
  const CancelFlag cancel = db.cancel_token();
  DZ_CHECK(check_cancel(cancel));
  const std::string name = ascii_lowercase(region_name);
  RegionHandle region = DZ_TRY(engine.resolve_region(name));

  EngineLockGuard guard = engine.lock_engine();
  std::unique_lock<std::mutex> write = guard.lock_memory_write();
  owed_atom_keys(db).drain(guard);
  auto outcome = [&]() -> Result<ForgetOutcome, MemoryError> {
    auto conn = DZ_TRY(engine.connect());
    ForgetOutcome done;
    if (region.encrypted()) {
      std::optional<std::vector<int64_t>> closure =
          DZ_TRY(expand_forget_closure(engine, region, name, ids, cancel, force, *conn));
      if (closure) {
        std::vector<KeyBinding> bindings =
            DZ_TRY(read_key_bindings_for_ids(*conn, region.region_id, region.atom_table, join_ids(*closure)));
        DZ_CHECK(refuse_atoms_in_use(db, bindings));
        DZ_CHECK(check_cancel(cancel));
        done = DZ_TRY(erase_sealed_atoms(db, *conn, region.region_id, region.atom_table, bindings, true, true, guard));
        note_sealed_write(engine, region, guard);
      } else if (region.cache_slot) {
        guard.defer(region.cache_slot->take());
      }
    } else {
      done.rows_deleted = DZ_TRY(in_transaction(*conn, [&](sql::Connection& c) -> Result<uint64_t, MemoryError> {
        std::optional<std::vector<int64_t>> closure =
            DZ_TRY(expand_forget_closure(engine, region, name, ids, cancel, force, c));
        if (!closure) return uint64_t{0};
        return delete_atoms_and_dependents(c, region.region_id, region.atom_table, *closure, true, true);
      }));
      if (region.cache_slot) guard.defer(region.cache_slot->take());
    }
    return done;
  }();
  if (!outcome) engine.defer_detach_on_not_found(name, region.region_id, outcome.error(), guard);
  write.unlock();
  if (!outcome) return fail(std::move(outcome).error());
  return make_erasure_receipt(region.encrypted(), std::move(*outcome), {});
}

}  // namespace dz::mem
