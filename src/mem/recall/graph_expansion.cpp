#include "mem/recall/graph_expansion.hpp"

#include <limits>
#include <map>

#include "mem/atoms/atom_records.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/atoms/live_keys.hpp"
#include "mem/engine/memory_sql.hpp"

namespace dz::mem {

Result<std::vector<int64_t>, MemoryError> live_ids_from_rows(const ExpansionRegion& region,
                                                             std::span<const sql::Row> rows, const CancelFlag& cancel) {
  std::vector<uint8_t> live(rows.size(), 1);
  if (region.db != nullptr) live = DZ_TRY(row_key_liveness(*region.db, rows, 1, 2));
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  std::vector<int64_t> ids;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!live[i]) continue;
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    ids.push_back(DZ_TRY(value_as_i64(rows[i][0])));
  }
  return ids;
}

Result<std::vector<int64_t>, MemoryError> expand_graph(sql::Connection& conn, const ExpansionRegion& region,
                                                       std::span<const int64_t> frontier,
                                                       const absl::flat_hash_set<int64_t>& visited,
                                                       std::span<const EdgeKind> kinds, ExpansionBudget& budget,
                                                       const CancelFlag& cancel) {
  const int64_t now = unix_now_micros();
  const std::string live_check = std::string("SELECT ") + (region.db ? "id, key_slot, key_gen" : "id") + " FROM " +
                                 region.atom_table +
                                 " WHERE id = $1 AND region_id = $2 AND (expires_at IS NULL OR expires_at > $3)";
  auto live_rows = [&](int64_t id) -> Result<sql::QueryResult, MemoryError> {
    const sql::Value params[] = {sql::Value::integer(id), sql::Value::integer(region.region_id),
                                 sql::Value::timestamp(now)};
    return query(conn, live_check, params);
  };
  std::map<int64_t, sql::Row> level;
  for (int64_t src : frontier) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    sql::QueryResult src_rows = DZ_TRY(live_rows(src));
    if (DZ_TRY(live_ids_from_rows(region, src_rows.rows, cancel)).empty()) continue;
    const uint64_t remaining = budget.edges_inspected >= budget.edge_limit ? 0 : budget.edge_limit - budget.edges_inspected;
    const uint64_t ask = remaining == std::numeric_limits<uint64_t>::max() ? remaining : remaining + 1;
    const sql::Value edge_params[] = {sql::Value::integer(src)};
    sql::QueryResult edges = DZ_TRY(query(
        conn, "SELECT dst_id, kind, weight FROM memory_edges WHERE src_id = $1 LIMIT " + std::to_string(ask), edge_params));
    if (edges.rows.size() > remaining) {
      return fail(MemoryError::work_limit_exceeded(budget.edge_limit, "graph edge inspection"));
    }
    budget.edges_inspected += edges.rows.size();
    for (const auto& edge : edges.rows) {
      if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
      const int64_t dst = DZ_TRY(value_as_i64(edge[0]));
      if (visited.contains(dst) || level.contains(dst)) continue;
      if (!kinds.empty()) {
        if (!edge[1].is(sql::ValueKind::Text)) continue;
        bool wanted = false;
        for (EdgeKind k : kinds) wanted = wanted || edge[1].as_text() == edge_kind_name(k);
        if (!wanted) continue;
      }
      sql::QueryResult dst_rows = DZ_TRY(live_rows(dst));
      if (dst_rows.rows.empty()) continue;
      if (budget.atoms_added == budget.atom_limit) {
        return fail(MemoryError::work_limit_exceeded(budget.atom_limit, "graph expansion"));
      }
      ++budget.atoms_added;
      level.emplace(dst, std::move(dst_rows.rows.front()));
    }
  }
  std::vector<sql::Row> rows;
  rows.reserve(level.size());
  for (auto& [dst, row] : level) rows.push_back(std::move(row));
  return live_ids_from_rows(region, rows, cancel);
}

}  // namespace dz::mem
