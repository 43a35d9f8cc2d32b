// Links and edges: creating, replacing and deleting typed edges between live
// atoms of one region (supersedes and depends_on never close a cycle), and
// reading live edges in edge order, in batches or page by page.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "mem/atoms/atom_operations.hpp"
#include "mem/atoms/atom_records.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/atoms/edge_checks.hpp"
#include "mem/atoms/read_frame.hpp"
#include "mem/atoms/write_frame.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/limits/read_limits.hpp"
#include "mem/recall/attachment_checks.hpp"
#include "mem/recall/graph_expansion.hpp"
#include "mem/sealed/key_bindings.hpp"

namespace dz::mem {
namespace {

constexpr uint64_t kCycleAtomLimit = 100000;

}  // namespace

Result<void, MemoryError> check_acyclic(sql::Connection& conn, core::DatabaseHandle& db, const RegionHandle& region,
                                        int64_t src, int64_t dst, EdgeKind kind, const CancelFlag& cancel) {
  ExpansionRegion context{region.atom_table, region.region_id, region.encrypted() ? &db : nullptr};
  absl::flat_hash_set<int64_t> visited{dst};
  std::vector<int64_t> frontier{dst};
  ExpansionBudget budget;
  budget.atom_limit = kCycleAtomLimit;
  const EdgeKind kinds[] = {kind};
  while (!frontier.empty()) {
    DZ_CHECK(check_cancel(cancel));
    auto reached = expand_graph(conn, context, frontier, visited, kinds, budget, cancel);
    if (!reached) {
      const MemoryError& e = reached.error();
      if (e.is(MemoryErrorKind::WorkLimitExceeded) && std::string_view(e.label()) == "graph expansion") {
        return fail(MemoryError::invalid_data("region cycle check exceeds the engine limit " +
                                              std::to_string(kCycleAtomLimit)));
      }
      return fail(std::move(reached).error());
    }
    std::vector<int64_t> next;
    for (int64_t id : *reached) {
      DZ_CHECK(check_cancel(cancel));
      if (id == src) return fail(MemoryError::link_cycle(src, dst));
      if (visited.insert(id).second) next.push_back(id);
    }
    frontier = std::move(next);
  }
  return {};
}

namespace {

// The shared prologue of link and unlink, then `body` inside the write
// transaction.
template <class T, class Body>
Result<T, MemoryError> edge_write(MemoryEngine& engine, std::string_view region_name, int64_t src, int64_t dst,
                                  const CancelFlag& cancel, Body&& body) {
  const std::string name = ascii_lowercase(region_name);
  RegionHandle region = DZ_TRY(engine.resolve_region(name));
  core::DatabaseHandle& db = *engine.database();
  EngineLockGuard guard(engine.database());
  auto write = std::unique_lock(db.memory_write_lock());
  auto conn = DZ_TRY(engine.connect());
  auto outcome = write_transaction(*conn, [&]() -> Result<T, MemoryError> {
    DZ_CHECK(check_cancel(cancel));
    DZ_CHECK(engine.revalidate_region(*conn, region, name, false));
    const int64_t ends[] = {src, dst};
    DZ_CHECK(require_live_atoms(*conn, db, region, name, ends));
    return body(*conn, region, db);
  });
  conn.reset();
  if (!outcome) engine.defer_detach_on_not_found(name, region.region_id, outcome.error(), guard);
  write.unlock();
  return outcome;
}

Result<MemoryEdge, MemoryError> decode_edge_row(const sql::Row& row) {
  if (row.size() < 5) return fail(MemoryError::invalid_data("unexpected edge row shape"));
  std::optional<json::JsonValue> evidence;
  if (!row[4].is(sql::ValueKind::Null)) evidence = DZ_TRY(stored_payload_from_value(row[4]));
  DZ_CHECK(read_limit_charge_edges(ReadLimitKind::RowsRead, evidence ? &*evidence : nullptr));
  MemoryEdge edge;
  edge.src = DZ_TRY(value_as_i64(row[0]));
  edge.dst = DZ_TRY(value_as_i64(row[1]));
  std::string kind = DZ_TRY(value_as_text(row[2]));
  edge.kind = DZ_TRY(edge_kind_from_str(kind));
  edge.weight = DZ_TRY(stored_f32_from_value(row[3]));
  edge.evidence = std::move(evidence);
  return edge;
}

// Adds the condition of one end filter; false when nothing can match.
Result<bool, MemoryError> edge_filter_sql(const IdFilter& filter, std::string_view column,
                                          std::vector<sql::Value>& params, std::vector<std::string>& conditions,
                                          const CancelFlag& cancel) {
  switch (filter.kind) {
    case IdFilter::Kind::None: return true;
    case IdFilter::Kind::One:
      params.push_back(sql::Value::integer(filter.id));
      conditions.push_back(std::string(column) + " = $" + std::to_string(params.size()));
      return true;
    case IdFilter::Kind::Set: {
      if (filter.ids.empty()) return false;
      std::string placeholders;
      for (int64_t id : filter.ids) {
        DZ_CHECK(check_cancel(cancel));
        params.push_back(sql::Value::integer(id));
        if (!placeholders.empty()) placeholders += ", ";
        placeholders += "$" + std::to_string(params.size());
      }
      conditions.push_back(std::string(column) + " IN (" + placeholders + ")");
      return true;
    }
  }
  return true;
}

// The ids among `ids` that are live atoms of the region (unexpired, and for
// an encrypted region with their key present): point reads by primary key,
// so the cost follows the ids asked, not the size of the atom table.
Result<absl::flat_hash_set<int64_t>, MemoryError> live_atom_ids(core::DatabaseHandle& db, sql::Connection& conn,
                                                                const RegionHandle& region,
                                                                std::span<const int64_t> ids, int64_t now) {
  absl::flat_hash_set<int64_t> live;
  if (ids.empty()) return live;
  std::vector<sql::Value> params{sql::Value::integer(region.region_id), sql::Value::timestamp(now)};
  std::string list;
  for (int64_t id : ids) {
    params.push_back(sql::Value::integer(id));
    if (!list.empty()) list += ", ";
    list += "$" + std::to_string(params.size());
  }
  const std::string columns = region.encrypted() ? "id, key_slot, key_gen" : "id";
  sql::QueryResult rows = DZ_TRY(conn.query("SELECT " + columns + " FROM " + region.atom_table + " WHERE id IN (" +
                                                list + ") AND region_id = $1 AND (expires_at IS NULL OR expires_at > $2)",
                                            params));
  if (!region.encrypted()) {
    for (const auto& row : rows.rows) live.insert(DZ_TRY(value_as_i64(row[0])));
    return live;
  }
  std::vector<KeyBinding> bindings;
  bindings.reserve(rows.rows.size());
  for (const auto& row : rows.rows) {
    bindings.push_back(DZ_TRY(KeyBinding::from_values(DZ_TRY(value_as_i64(row[0])), row[1], row[2])));
  }
  std::vector<uint8_t> flags = DZ_TRY(read_atom_keys_batch(db, bindings));
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    if (flags[i]) live.insert(DZ_TRY(value_as_i64(rows.rows[i][0])));
  }
  return live;
}

// Edges are read alone, in key order (by primary-key prefix when the source
// is given), a batch at a time; their ends are then checked live by point
// reads. Joining the atom table instead would read the whole table.
Result<std::vector<MemoryEdge>, MemoryError> fetch_edges_query(core::DatabaseHandle& db, sql::Connection& conn,
                                                               const RegionHandle& region, const EdgeQuery& q,
                                                               const CancelFlag& cancel) {
  if (q.limit == 0) {
    DZ_CHECK(check_cancel(cancel));
    return std::vector<MemoryEdge>{};
  }
  std::vector<sql::Value> params;
  std::vector<std::string> conditions;
  const bool src_can_match = DZ_TRY(edge_filter_sql(q.src, "e.src_id", params, conditions, cancel));
  const bool dst_can_match = DZ_TRY(edge_filter_sql(q.dst, "e.dst_id", params, conditions, cancel));
  if (!src_can_match || !dst_can_match) {
    DZ_CHECK(check_cancel(cancel));
    return std::vector<MemoryEdge>{};
  }
  if (q.kind) {
    params.push_back(sql::Value::text(edge_kind_name(*q.kind)));
    conditions.push_back("e.kind = $" + std::to_string(params.size()));
  }
  if (q.limit > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return fail(MemoryError::invalid_data("edge fetch limit out of range"));
  }
  const int64_t now = unix_now_micros();
  // Edges with an end that is not live are skipped, so a batch may yield
  // fewer than it read; it is bounded so that the liveness check stays a
  // short key list.
  const uint64_t batch = std::clamp<uint64_t>(q.limit, 64, 1024);
  const std::string columns = "e.src_id, e.dst_id, e.kind, e.weight, CAST(e.evidence_ref AS TEXT)";
  std::vector<MemoryEdge> out;
  out.reserve(std::min<uint64_t>(q.limit, 1024));
  absl::flat_hash_set<int64_t> live;
  absl::flat_hash_set<int64_t> dead;
  std::optional<std::tuple<int64_t, int64_t, std::string>> cursor;
  if (q.after) cursor.emplace(q.after->src, q.after->dst, std::string(edge_kind_name(q.after->kind)));
  for (;;) {
    DZ_CHECK(check_cancel(cancel));
    std::vector<sql::Value> p = params;
    std::vector<std::string> c = conditions;
    if (cursor) {
      p.push_back(sql::Value::integer(std::get<0>(*cursor)));
      const std::string a = std::to_string(p.size());
      p.push_back(sql::Value::integer(std::get<1>(*cursor)));
      const std::string b = std::to_string(p.size());
      p.push_back(sql::Value::text(std::get<2>(*cursor)));
      const std::string k = std::to_string(p.size());
      c.push_back("(e.src_id > $" + a + " OR (e.src_id = $" + a + " AND e.dst_id > $" + b + ") OR (e.src_id = $" + a +
                  " AND e.dst_id = $" + b + " AND e.kind > $" + k + "))");
    }
    p.push_back(sql::Value::integer(static_cast<int64_t>(batch)));
    std::string where;
    for (size_t i = 0; i < c.size(); ++i) where += (i ? " AND " : "") + c[i];
    const std::string statement = "SELECT " + columns + " FROM memory_edges e" + (where.empty() ? "" : " WHERE ") +
                                  where + " ORDER BY e.src_id, e.dst_id, e.kind LIMIT $" + std::to_string(p.size());
    sql::QueryResult rows = DZ_TRY(conn.query(statement, p));
    if (!rows.rows.empty()) {
      const sql::Row& last = rows.rows.back();
      cursor.emplace(DZ_TRY(value_as_i64(last[0])), DZ_TRY(value_as_i64(last[1])), DZ_TRY(value_as_text(last[2])));
    }
    std::vector<int64_t> unknown;
    for (const auto& row : rows.rows) {
      for (size_t end = 0; end < 2; ++end) {
        const int64_t id = DZ_TRY(value_as_i64(row[end]));
        if (!live.contains(id) && !dead.contains(id) &&
            std::find(unknown.begin(), unknown.end(), id) == unknown.end()) {
          unknown.push_back(id);
        }
      }
    }
    absl::flat_hash_set<int64_t> found = DZ_TRY(live_atom_ids(db, conn, region, unknown, now));
    for (int64_t id : unknown) (found.contains(id) ? live : dead).insert(id);
    for (size_t i = 0; i < rows.rows.size() && out.size() < q.limit; ++i) {
      const int64_t src = DZ_TRY(value_as_i64(rows.rows[i][0]));
      const int64_t dst = DZ_TRY(value_as_i64(rows.rows[i][1]));
      if (!live.contains(src) || !live.contains(dst)) continue;
      DZ_CHECK(check_cancel(cancel));
      out.push_back(DZ_TRY(decode_edge_row(rows.rows[i])));
    }
    if (out.size() >= q.limit || rows.rows.size() < batch) return out;
  }
}

}  // namespace

Result<void, MemoryError> link(MemoryEngine& engine, std::string_view region, int64_t src, int64_t dst,
                               EdgeKind kind, float weight, const json::JsonValue* evidence) {
  const CancelFlag cancel = engine.database()->cancel_token();
  DZ_CHECK(check_cancel(cancel));
  if (!std::isfinite(weight)) return fail(MemoryError::invalid_data("edge weight must be finite"));
  if (evidence != nullptr) {
    // Edges are stored unsealed; see refuse_unsealed_evidence.
    auto handle = DZ_TRY(engine.resolve_region(ascii_lowercase(region)));
    DZ_CHECK(refuse_unsealed_evidence(handle, ascii_lowercase(region), true));
  }
  auto linked = edge_write<bool>(engine, region, src, dst, cancel,
                          [&](sql::Connection& conn, const RegionHandle& handle,
                              core::DatabaseHandle& db) -> Result<bool, MemoryError> {
                            if (src == dst) return fail(MemoryError::link_cycle(src, src));
                            if (edge_kind_is_acyclic(kind)) {
                              DZ_CHECK(check_acyclic(conn, db, handle, src, dst, kind, cancel));
                            }
                            DZ_CHECK(upsert_edge(conn, src, dst, kind, evidence, weight));
                            if (kind == EdgeKind::SimilarTo) {
                              const sql::Value ids[] = {sql::Value::integer(src), sql::Value::integer(dst)};
                              DZ_TRY(execute_params(
                                  conn, "DELETE FROM memory_similarity_edges WHERE src_id = $1 AND dst_id = $2", ids));
                            }
                            DZ_CHECK(check_cancel(cancel));
                            return true;
                          });
  if (!linked) return fail(std::move(linked).error());
  return {};
}

Result<bool, MemoryError> unlink(MemoryEngine& engine, std::string_view region, int64_t src, int64_t dst,
                                 EdgeKind kind) {
  const CancelFlag cancel = engine.database()->cancel_token();
  DZ_CHECK(check_cancel(cancel));
  return edge_write<bool>(engine, region, src, dst, cancel,
                          [&](sql::Connection& conn, const RegionHandle&, core::DatabaseHandle&) -> Result<bool, MemoryError> {
                            const sql::Value params[] = {sql::Value::integer(src), sql::Value::integer(dst),
                                                         sql::Value::text(edge_kind_name(kind))};
                            sql::ExecutionResult deleted = DZ_TRY(execute_params(
                                conn, "DELETE FROM memory_edges WHERE src_id = $1 AND dst_id = $2 AND kind = $3", params));
                            const bool any = deleted.is_rows_affected() && deleted.affected() > 0;
                            if (kind == EdgeKind::SimilarTo && any) {
                              DZ_TRY(execute_params(conn,
                                                    "DELETE FROM memory_similarity_edges WHERE src_id = $1 AND dst_id = $2",
                                                    std::span(params).first(2)));
                            }
                            DZ_CHECK(check_cancel(cancel));
                            return any;
                          });
}

Result<std::vector<MemoryEdge>, MemoryError> fetch_edges(MemoryEngine& engine, std::string_view region_name,
                                                         const EdgeQuery& query) {
  core::DatabaseHandle& db = *engine.database();
  const CancelFlag cancel = db.cancel_token();
  DZ_CHECK(check_cancel(cancel));
  const std::string name = ascii_lowercase(region_name);
  RegionHandle region = DZ_TRY(engine.resolve_region(name));
  std::vector<MemoryEdge> edges = DZ_TRY(locked_read(
      engine, name, region, [&](sql::Connection& conn) { return fetch_edges_query(db, conn, region, query, cancel); }));
  DZ_CHECK(check_cancel(cancel));
  return edges;
}

Result<EdgePage, MemoryError> fetch_edge_page(MemoryEngine& engine, std::string_view region, std::optional<int64_t> src,
                                              std::optional<int64_t> dst, std::optional<EdgeKind> kind,
                                              std::optional<EdgeCursor> after, uint64_t limit) {
  EdgeQuery q;
  q.src = src ? IdFilter::one(*src) : IdFilter::none();
  q.dst = dst ? IdFilter::one(*dst) : IdFilter::none();
  q.kind = kind;
  q.after = after;
  return fetch_edge_page(engine, region, std::move(q), limit);
}

Result<EdgePage, MemoryError> fetch_edge_page(MemoryEngine& engine, std::string_view region, EdgeQuery filters,
                                              uint64_t limit) {
  EdgePage page;
  if (limit == 0) return page;
  // One more edge than the page tells whether another page follows; the
  // largest limit has no successor.
  if (limit == std::numeric_limits<uint64_t>::max()) {
    return fail(MemoryError::invalid_data("edge fetch limit out of range"));
  }
  filters.limit = limit + 1;
  page.edges = DZ_TRY(fetch_edges(engine, region, filters));
  if (page.edges.size() > limit) {
    page.edges.resize(limit);
    const MemoryEdge& last = page.edges.back();
    page.next = EdgeCursor{last.src, last.dst, last.kind};
  }
  for (const auto& edge : page.edges) {
    DZ_CHECK(read_limit_charge_edges(ReadLimitKind::ReturnedItems, edge.evidence ? &*edge.evidence : nullptr));
  }
  return page;
}

}  // namespace dz::mem
