#include "mem/recall/pool_row_charges.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "mem/atoms/atom_records.hpp"
#include "mem/atoms/read_frame.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/engine/region_row.hpp"
#include "mem/limits/read_limits.hpp"
#include "mem/recall/pool_row_charges_shape.hpp"
#include "sql/connection/read_budget.hpp"

namespace dz::mem {
namespace {

// Rows are read by their ids this many a statement; beyond kManyRows the
// whole region is read instead.
constexpr size_t kFewRows = 64;
constexpr size_t kManyRows = 16 * kFewRows;

struct RowCharge {
  uint64_t kind_bytes = 0;
  uint64_t text_bytes = 0;
  uint64_t payload_bytes = 0;  // json_charged_size of the whole payload
};

// The charges of one region's rows in one state of its atom table, with
// the shape of the table's tree in that state. The first charge in a new
// state takes over the charges of the rows the previous state's shape
// proves unchanged (`AtomTreeShape`): a write then costs the next recall
// the rows of the subtrees it changed, not the region's. A forgotten row
// lies in no unchanged subtree, so its size goes with the previous object.
class PoolRowCharges {
 public:
  PoolRowCharges(AtomTableState state, std::shared_ptr<PoolRowCharges> earlier)
      : previous(std::move(earlier)), state_(state) {}
  const AtomTableState& state() const { return state_; }

  std::mutex mu;
  absl::flat_hash_map<int64_t, RowCharge> by_id;  // guarded by mu
  std::shared_ptr<PoolRowCharges> previous;        // guarded by mu; until the tree is walked
  std::optional<AtomTreeShape> shape;              // guarded by mu; none: not walkable
  bool walked = false;                             // guarded by mu
  uint64_t rows_sized = 0;                         // guarded by mu

 private:
  const AtomTableState state_;
};

std::string charges_key(const RegionHandle& region) {
  return "mem:recall-row-charges:" + region.atom_table + ":" + std::to_string(region.region_id);
}

std::shared_ptr<PoolRowCharges> charges_in_state(core::DatabaseHandle& db, const RegionHandle& region,
                                                 const AtomTableState& state) {
  auto locked = db.extensions()->lock();
  auto found = locked.lookup<PoolRowCharges>(charges_key(region));
  if (found.presence == core::ExtensionMap::Presence::Present && found.object->state() == state) {
    return std::move(found.object);
  }
  if (found.presence == core::ExtensionMap::Presence::OtherType) return nullptr;
  auto made = std::make_shared<PoolRowCharges>(state, std::move(found.object));
  locked.put<PoolRowCharges>(charges_key(region), made);
  return made;
}

// Walks the table's tree once for `kept`, taking over from its previous
// object the charges of rows in subtrees both states hold. The previous
// object is let go whichever way the walk ends.
// Requires: kept.mu not held.
Result<void, MemoryError> take_over_unchanged(core::DatabaseHandle& db, const RegionHandle& region,
                                              PoolRowCharges& kept, const CancelFlag& cancel) {
  std::lock_guard lock(kept.mu);
  if (kept.walked) return {};
  kept.walked = true;
  const std::shared_ptr<PoolRowCharges> previous = std::move(kept.previous);
  std::unique_lock<std::mutex> previous_lock;
  const AtomTreeShape* earlier = nullptr;
  if (previous != nullptr) {
    // Objects lock their previous one only: newer before older.
    previous_lock = std::unique_lock(previous->mu);
    if (previous->shape) earlier = &*previous->shape;
  }
  std::optional<AtomTreeWalk> walk = DZ_TRY(walk_atom_tree(db, region.atom_table, kept.state(), earlier, cancel));
  if (!walk) return {};
  if (earlier != nullptr) {
    for (const auto& [id, charge] : previous->by_id) {
      if (walk->unchanged_at(id)) kept.by_id.emplace(id, charge);
    }
  }
  kept.shape = std::move(walk->shape);
  return {};
}

// The stored rows `columns` of the atoms `ids`, or of the whole region when
// they are many; none when the table has left `pool_state` by then. Read
// outside every read budget: a whole pool reads these fields with its rows,
// so their reads are no extra charge of its.
Result<std::optional<std::vector<sql::Row>>, MemoryError> read_unbudgeted(MemoryEngine& engine,
                                                                          const std::string& name,
                                                                          const RegionHandle& region,
                                                                          const AtomTableState& pool_state,
                                                                          std::string_view columns,
                                                                          std::span<const int64_t> ids) {
  sql::ReadBudgetScope unbudgeted(nullptr);
  return locked_read(engine, name, region,
                     [&](sql::Connection& conn) -> Result<std::optional<std::vector<sql::Row>>, MemoryError> {
                       std::string sql = "SELECT " + std::string(columns) + " FROM " + region.atom_table;
                       std::vector<sql::Value> params;
                       if (ids.size() > kManyRows) {
                         sql += " WHERE region_id = $1";
                         params.push_back(sql::Value::integer(region.region_id));
                       } else {
                         sql += " WHERE id IN (";
                         for (const int64_t id : ids) {
                           params.push_back(sql::Value::integer(id));
                           sql += (params.size() > 1 ? ", $" : "$") + std::to_string(params.size());
                         }
                         sql += ")";
                       }
                       std::vector<sql::Row> rows = std::move(DZ_TRY(query(conn, sql, params)).rows);
                       if (DZ_TRY(atom_table_snapshot_state(*engine.database(), region.atom_table)) != pool_state) {
                         return std::optional<std::vector<sql::Row>>();
                       }
                       return std::optional<std::vector<sql::Row>>(std::move(rows));
                     });
}

uint64_t add_saturating(uint64_t a, uint64_t b) {
  uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<uint64_t>::max() : out;
}

// One row's charge, as `read_limit_charge_payload` makes it from the row's
// fields. Only a payload larger than the bound that charge walks it under
// (it is then refused) needs the payload itself: its walk stops at a size
// that depends on the order of its members.
Result<void, MemoryError> charge_row(MemoryEngine& engine, const std::string& name, const RegionHandle& region,
                                     const AtomTableState& pool_state, int64_t id, const RowCharge& charge) {
  const std::shared_ptr<ReadLimitBudget> budget = read_limit_current(ReadLimitKind::RowsRead);
  const uint64_t bound = std::min(budget->remaining.load(), budget->per_value_limit);
  if (charge.payload_bytes <= bound) {
    return read_limit_charge_bytes(ReadLimitKind::RowsRead,
                                   add_saturating(add_saturating(charge.kind_bytes, charge.text_bytes),
                                                  charge.payload_bytes));
  }
  const int64_t ids[] = {id};
  std::optional<std::vector<sql::Row>> rows =
      DZ_TRY(read_unbudgeted(engine, name, region, pool_state, "payload", ids));
  if (rows && rows->size() == 1 && !rows->front().empty()) {
    const json::JsonValue payload = DZ_TRY(stored_payload_from_value(rows->front()[0]));
    return read_limit_charge_payload(ReadLimitKind::RowsRead, charge.kind_bytes, charge.text_bytes, payload);
  }
  // The row went meanwhile: its kept size is refused just the same.
  return read_limit_charge_bytes(ReadLimitKind::RowsRead, std::numeric_limits<uint64_t>::max());
}

}  // namespace

Result<bool, MemoryError> charge_narrow_pool_rows(MemoryEngine& engine, const std::string& name,
                                                  const RegionHandle& region, const AtomTableState& pool_state,
                                                  std::span<const NarrowCandidate> candidates, const CancelFlag& cancel) {
  if (candidates.empty()) return true;
  std::shared_ptr<PoolRowCharges> kept = charges_in_state(*engine.database(), region, pool_state);
  if (kept == nullptr) return false;
  DZ_CHECK(take_over_unchanged(*engine.database(), region, *kept, cancel));
  std::vector<int64_t> missing;
  {
    std::lock_guard lock(kept->mu);
    for (const NarrowCandidate& c : candidates) {
      if (!kept->by_id.contains(c.id)) missing.push_back(c.id);
    }
  }
  // A whole region is read at once; fewer rows by their ids, a few a statement.
  const size_t chunk = missing.size() > kManyRows ? missing.size() : kFewRows;
  for (size_t from = 0; from < missing.size(); from += chunk) {
    const std::span<const int64_t> ids = std::span(missing).subspan(from, std::min(chunk, missing.size() - from));
    std::optional<std::vector<sql::Row>> rows =
        DZ_TRY(read_unbudgeted(engine, name, region, pool_state, "id, kind, text_content, payload", ids));
    if (!rows) return false;
    // A whole region's rows beyond the pool's are not decoded: the pool
    // would not have read them.
    const absl::flat_hash_set<int64_t> wanted(ids.begin(), ids.end());
    std::vector<std::pair<int64_t, RowCharge>> made;
    made.reserve(ids.size());
    for (const sql::Row& row : *rows) {
      if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
      if (row.size() < 4) return fail(MemoryError::invalid_data("unexpected recall row shape"));
      const int64_t id = DZ_TRY(value_as_i64(row[0]));
      if (!wanted.contains(id)) continue;
      RowCharge charge;
      charge.kind_bytes = DZ_TRY(value_as_text(row[1])).size();
      charge.text_bytes = DZ_TRY(stored_text_view_from_value(row[2])).size();
      charge.payload_bytes =
          json_charged_size(DZ_TRY(stored_payload_from_value(row[3])), std::numeric_limits<uint64_t>::max());
      made.emplace_back(id, charge);
    }
    std::lock_guard lock(kept->mu);
    kept->rows_sized += made.size();
    for (const auto& [id, charge] : made) kept->by_id.insert_or_assign(id, charge);
  }
  std::vector<RowCharge> charges;
  charges.reserve(candidates.size());
  {
    std::lock_guard lock(kept->mu);
    for (const NarrowCandidate& c : candidates) {
      auto at = kept->by_id.find(c.id);
      if (at == kept->by_id.end()) return false;
      charges.push_back(at->second);
    }
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    DZ_CHECK(charge_row(engine, name, region, pool_state, candidates[i].id, charges[i]));
  }
  return true;
}

uint64_t narrow_pool_rows_sized(core::DatabaseHandle& db, const RegionHandle& region) {
  auto locked = db.extensions()->lock();
  auto found = locked.lookup<PoolRowCharges>(charges_key(region));
  if (found.presence != core::ExtensionMap::Presence::Present) return 0;
  std::lock_guard lock(found.object->mu);
  return found.object->rows_sized;
}

}  // namespace dz::mem
