#include "mem/atoms/edge_probe.hpp"

#include <string>
#include <vector>

#include "mem/atoms/atom_operations.hpp"
#include "mem/atoms/atom_records.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/atoms/live_keys.hpp"
#include "mem/atoms/read_frame.hpp"
#include "mem/atoms/write_frame.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/limits/read_limits.hpp"
#include "sql/connection/read_budget.hpp"

namespace dz::mem {
namespace {

// Whether both ends are live atoms of the region: their rows read by id
// alone, the owner and the expiry tested on the rows' own cells (a WHERE
// clause would be an expression evaluated per run, which costs more than
// the two point reads), and for an encrypted region the keys of the rows
// that pass read in one batch.
// Requires: for an encrypted region, engine lock held.
Result<bool, MemoryError> ends_live(core::DatabaseHandle& db, sql::Connection& conn, const RegionHandle& region,
                                    int64_t src, int64_t dst, int64_t now) {
  const bool sealed = region.encrypted();
  const sql::Value ids[] = {sql::Value::integer(src), sql::Value::integer(dst)};
  sql::QueryResult rows = DZ_TRY(query(conn,
                                       std::string(sealed ? "SELECT id, region_id, expires_at, key_slot, key_gen FROM "
                                                          : "SELECT id, region_id, expires_at FROM ") +
                                           region.atom_table + " WHERE id IN ($1, $2)",
                                       ids));
  std::vector<sql::Row> owned;
  for (auto& row : rows.rows) {
    const sql::Value& owner = row[1];
    if (owner.kind() != sql::ValueKind::Integer || owner.as_integer() != region.region_id) continue;
    if (stored_expiry_live(row[2], now)) owned.push_back(std::move(row));
  }
  size_t live = owned.size();
  if (sealed && !owned.empty()) {
    live = 0;
    for (uint8_t flag : DZ_TRY(row_key_liveness(db, owned, 3, 4))) live += flag;
  }
  return live == (src == dst ? 1u : 2u);
}

// The edge row by its key, charged as a row read when both ends are live.
Result<std::optional<MemoryEdge>, MemoryError> read_edge(core::DatabaseHandle& db, sql::Connection& conn,
                                                         const RegionHandle& region, int64_t src, int64_t dst,
                                                         EdgeKind kind, const CancelFlag& cancel) {
  DZ_CHECK(check_cancel(cancel));
  const int64_t now = unix_now_micros();
  const sql::Value key[] = {sql::Value::integer(src), sql::Value::integer(dst), sql::Value::text(edge_kind_name(kind))};
  sql::QueryResult rows = DZ_TRY(query(
      conn, "SELECT weight, evidence_ref FROM memory_edges WHERE src_id = $1 AND dst_id = $2 AND kind = $3", key));
  if (rows.rows.empty()) return std::nullopt;
  if (!DZ_TRY(ends_live(db, conn, region, src, dst, now))) return std::nullopt;
  DZ_CHECK(check_cancel(cancel));
  const sql::Row& row = rows.rows.front();
  std::optional<json::JsonValue> evidence;
  if (!row[1].is(sql::ValueKind::Null)) evidence = DZ_TRY(stored_payload_from_value(row[1]));
  DZ_CHECK(read_limit_charge_edges(ReadLimitKind::RowsRead, evidence ? &*evidence : nullptr));
  MemoryEdge edge;
  edge.src = src;
  edge.dst = dst;
  edge.kind = kind;
  edge.weight = DZ_TRY(stored_f32_from_value(row[0]));
  edge.evidence = std::move(evidence);
  return edge;
}

}  // namespace

Result<std::optional<MemoryEdge>, MemoryError> fetch_edge(MemoryEngine& engine, std::string_view region_name,
                                                          int64_t src, int64_t dst, EdgeKind kind) {
  // Under a SQL read budget the edge is read as a page is, so that the
  // statements' reads are charged as they always were.
  if (sql::innermost_read_budget()) {
    EdgePage page = DZ_TRY(fetch_edge_page(engine, region_name, src, dst, kind, std::nullopt, 1));
    if (page.edges.empty()) return std::nullopt;
    return std::move(page.edges.front());
  }
  core::DatabaseHandle& db = *engine.database();
  const CancelFlag cancel = db.cancel_token();
  DZ_CHECK(check_cancel(cancel));
  const std::string name = ascii_lowercase(region_name);
  RegionHandle region = DZ_TRY(engine.resolve_region(name));
  std::optional<MemoryEdge> edge = DZ_TRY(locked_read(
      engine, name, region, [&](sql::Connection& conn) { return read_edge(db, conn, region, src, dst, kind, cancel); }));
  DZ_CHECK(check_cancel(cancel));
  if (edge) DZ_CHECK(read_limit_charge_edges(ReadLimitKind::ReturnedItems, edge->evidence ? &*edge->evidence : nullptr));
  return edge;
}

}  // namespace dz::mem
