// The live-region listing: one catalog query under the engine lock, key
// checks per encrypted row, then the read-limit charges outside the lock.
#include <algorithm>
#include <string>

#include "mem/api/memory_api.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/engine/region_keys.hpp"
#include "mem/engine/region_row.hpp"
#include "mem/limits/read_limits.hpp"

namespace dz::mem::api {

namespace {

Result<void, MemoryError> check_not_cancelled(const CancelFlag& cancel) {
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  return {};
}

}  // namespace

Result<std::vector<RegionIdentity>, MemoryError> list_regions(MemoryEngine& engine) {
  core::DatabaseHandle& db = *engine.database();
  const CancelFlag cancel = db.cancel_token();
  DZ_CHECK(check_not_cancelled(cancel));
  std::vector<RegionIdentity> out;
  {
    EngineLockGuard guard = engine.lock_engine();
    EngineConnection conn = DZ_TRY(engine.connect());
    sql::QueryResult rows = DZ_TRY(query(
        *conn, "SELECT name, id, embedding_dim, embedding_metric, model_id, encrypted, rsk_slot, rsk_gen FROM "
               "memory_regions"));
    for (const sql::Row& row : rows.rows) {
      DZ_CHECK(check_not_cancelled(cancel));
      if (row.empty() || !row[0].is(sql::ValueKind::Text))
        return fail(MemoryError::invalid_data("expected text, got " + (row.empty() ? std::string("Null")
                                                                                    : value_debug(row[0]))));
      std::string name(row[0].as_text());
      RegionRow region = DZ_TRY(region_row_from_values(std::span<const sql::Value>(row).subspan(1)));
      if (region.encrypted) {
        auto live = region_key_is_live(db, name, region);
        // An erased key is the mark of a drop that stopped after its
        // erasure: that row no longer stands for a usable region.
        if (!live && live.error().is(MemoryErrorKind::RegionForgotten)) continue;
        if (!live) return fail(std::move(live).error());
      }
      out.push_back(RegionIdentity{std::move(name), std::move(region.model_id), region.embedding_dim,
                                   region.embedding_metric, region.encrypted});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const RegionIdentity& a, const RegionIdentity& b) { return a.name < b.name; });
    DZ_CHECK(check_not_cancelled(cancel));
  }
  for (const RegionIdentity& r : out) {
    DZ_CHECK(read_limit_charge_bytes(ReadLimitKind::ReturnedItems, r.name.size()));
    DZ_CHECK(read_limit_charge_bytes(ReadLimitKind::ReturnedItems, r.model_id.size()));
  }
  return out;
}

}  // namespace dz::mem::api
