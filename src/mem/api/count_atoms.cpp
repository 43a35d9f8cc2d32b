// Counting live atoms of a kind. A plaintext region is counted by SQL on a
// pinned snapshot without the engine lock; an encrypted region's rows are
// checked against the atom key store under the lock, since an erased key
// makes its atom gone whatever the row says. Those rows come from the key
// columns the engine open kept while the table has not changed since, else
// from SQL.
#include <string>

#include "mem/api/memory_api.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/atoms/live_keys.hpp"
#include "mem/atoms/read_frame.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/engine/open_key_rows.hpp"

namespace dz::mem::api {

namespace {

constexpr std::string_view kLiveOfKind =
    " WHERE region_id = $1 AND kind = $2 AND (expires_at IS NULL OR expires_at > $3)";

Result<uint64_t, MemoryError> count_plain(sql::Connection& conn, const std::string& table,
                                          std::span<const sql::Value> params) {
  sql::QueryResult rows = DZ_TRY(query(conn, "SELECT COUNT(*) FROM " + table + std::string(kLiveOfKind), params));
  if (rows.rows.empty() || rows.rows[0].empty())
    return fail(MemoryError::invalid_data("COUNT returned no integer: None"));
  const sql::Value& cell = rows.rows[0][0];
  if (!cell.is(sql::ValueKind::Integer))
    return fail(MemoryError::invalid_data("COUNT returned no integer: Some(" + value_debug(cell) + ")"));
  return static_cast<uint64_t>(cell.as_integer());
}

Result<uint64_t, MemoryError> count_sealed(core::DatabaseHandle& db, sql::Connection& conn, const std::string& table,
                                           std::span<const sql::Value> params, const CancelFlag& cancel) {
  // In the state the engine open read the table in, its kept key columns
  // answer without a walk of the rows (each row holds its sealed blob, so
  // the walk reads every page of the table).
  if (auto state = atom_table_snapshot_state(db, table)) {
    if (auto kept = open_key_rows_in_state(db, table, *state))
      return count_kept_live(db, *kept, params[0].as_integer(), params[1].as_text(), params[2].as_timestamp(), cancel);
  }
  sql::QueryResult rows =
      DZ_TRY(query(conn, "SELECT id, key_slot, key_gen FROM " + table + std::string(kLiveOfKind), params));
  if (rows.rows.empty()) return uint64_t{0};
  std::vector<uint8_t> live = DZ_TRY(row_key_liveness(db, rows.rows, 1, 2));
  uint64_t count = 0;
  for (uint8_t l : live) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    count += l;
  }
  return count;
}

}  // namespace

Result<uint64_t, MemoryError> count_atoms(MemoryEngine& engine, std::string_view region_name, std::string_view kind) {
  core::DatabaseHandle& db = *engine.database();
  const CancelFlag cancel = db.cancel_token();
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  const std::string name = ascii_lowercase(region_name);
  RegionHandle region = DZ_TRY(engine.resolve_region(name));
  const sql::Value params[] = {sql::Value::integer(region.region_id), sql::Value::text(kind),
                               sql::Value::timestamp(std::max<int64_t>(unix_now_micros(), 0))};
  return locked_read(engine, name, region, [&](sql::Connection& conn) -> Result<uint64_t, MemoryError> {
    if (!region.encrypted()) return count_plain(conn, region.atom_table, params);
    return count_sealed(db, conn, region.atom_table, params, cancel);
  });
}

}  // namespace dz::mem::api
