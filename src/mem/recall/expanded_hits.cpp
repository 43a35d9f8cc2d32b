// The walk of one recall's graph expansion and the reading of the atoms it
// reached. One connection (one read snapshot) serves the whole walk.
#include <algorithm>

#include <absl/container/flat_hash_set.h>

#include "mem/atoms/clock.hpp"
#include "mem/atoms/id_lists.hpp"
#include "mem/atoms/live_keys.hpp"
#include "mem/atoms/read_frame.hpp"
#include "mem/atoms/scrub.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/limits/read_limits.hpp"
#include "mem/recall/fusion.hpp"
#include "mem/recall/graph_expansion.hpp"
#include "mem/recall/held_hits.hpp"
#include "mem/sealed/payload_containment.hpp"
#include "mem/sealed/sealed_atom.hpp"

namespace dz::mem {
namespace {

std::string id_columns(const ExpansionRegion& region) { return region.db ? "id, key_slot, key_gen" : "id"; }

Result<std::vector<int64_t>, MemoryError> live_seeds(sql::Connection& conn, const ExpansionRegion& region,
                                                     std::span<const int64_t> seeds, int64_t now,
                                                     const CancelFlag& cancel) {
  const std::vector<int64_t> ids = sorted_ids(seeds);
  const sql::Value params[] = {sql::Value::integer(region.region_id), sql::Value::timestamp(now)};
  std::vector<int64_t> live;
  for (size_t start = 0; start < ids.size(); start += kMaxIdsPerStatement) {
    const size_t n = std::min(kMaxIdsPerStatement, ids.size() - start);
    sql::QueryResult rows = DZ_TRY(query(conn,
                                         "SELECT " + id_columns(region) + " FROM " + region.atom_table +
                                             " WHERE region_id = $1 AND id IN (" +
                                             join_ids(std::span(ids).subspan(start, n)) +
                                             ") AND (expires_at IS NULL OR expires_at > $2) ORDER BY id",
                                         params));
    std::vector<int64_t> batch = DZ_TRY(live_ids_from_rows(region, rows.rows, cancel));
    live.insert(live.end(), batch.begin(), batch.end());
  }
  return live;
}

struct ReachedQuery {
  std::string in_list;
  std::string kind_suffix;
  std::vector<sql::Value> params;
};

// $1 region, $2 now, then one parameter per reached id, then the kinds.
Result<ReachedQuery, MemoryError> reached_query(const ExpansionRegion& region, int64_t now,
                                                std::span<const std::pair<int64_t, uint64_t>> reached,
                                                std::span<const std::string> kinds, const CancelFlag& cancel) {
  ReachedQuery q;
  q.params = {sql::Value::integer(region.region_id), sql::Value::timestamp(now)};
  for (const auto& [id, level] : reached) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    q.params.push_back(sql::Value::integer(id));
    if (q.params.size() > 3) q.in_list += ", ";
    q.in_list += "$" + std::to_string(q.params.size());
  }
  if (!kinds.empty()) {
    q.kind_suffix = " AND kind IN (";
    for (size_t i = 0; i < kinds.size(); ++i) {
      if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
      q.params.push_back(sql::Value::text(kinds[i]));
      if (i > 0) q.kind_suffix += ", ";
      q.kind_suffix += "$" + std::to_string(q.params.size());
    }
    q.kind_suffix += ")";
  }
  return q;
}

struct Materialiser {
  sql::Connection& conn;
  const RegionHandle& handle;
  const ExpansionRegion& region;
  const std::optional<json::JsonValue>& payload_filter;
  const absl::flat_hash_map<int64_t, uint64_t>& level_of;
  const CancelFlag& cancel;
  std::vector<std::pair<uint64_t, AtomHit>> out;
  ~Materialiser() {
    for (auto& [level, hit] : out) scrub_hit_content(hit);
  }

  // The opened atom when it passes the filter and its charge; wiped when not.
  Result<void, MemoryError> keep(int64_t id, std::string kind, std::string text, json::JsonValue payload,
                                 const StoredAtomFields& fields) {
    if (payload_filter && !json_contains(payload, *payload_filter)) {
      scrub_text(kind);
      scrub_text(text);
      scrub_payload(payload);
      return {};
    }
    DZ_CHECK(read_limit_charge_atom(kind.size(), text, payload));
    AtomHit hit = make_hit(id, std::move(kind), std::move(text), std::move(payload), fields);
    hit.graph_depth = level_of.at(id);
    out.emplace_back(*hit.graph_depth, std::move(hit));
    return {};
  }

  Result<void, MemoryError> plain(const ReachedQuery& q) {
    sql::QueryResult rows = DZ_TRY(query(conn,
                                         "SELECT id, kind, CAST(payload AS TEXT), text_content, immutable, created_at, "
                                         "score, confidence, expires_at FROM " + region.atom_table +
                                             " WHERE region_id = $1 AND id IN (" + q.in_list +
                                             ") AND (expires_at IS NULL OR expires_at > $2)" + q.kind_suffix,
                                         q.params));
    constexpr StoredFieldCells cells{6, 7, 4, 5, 8};
    for (const auto& row : rows.rows) {
      if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
      const int64_t id = DZ_TRY(value_as_i64(row[0]));
      StoredAtomFields fields = DZ_TRY(decode_stored_fields(row, cells));
      std::string kind = DZ_TRY(value_as_text(row[1]));
      json::JsonValue payload = DZ_TRY(stored_payload_from_value(row[2]));
      std::string text = DZ_TRY(stored_text_from_value(row[3]));
      DZ_CHECK(keep(id, std::move(kind), std::move(text), std::move(payload), fields));
    }
    return {};
  }

  Result<void, MemoryError> sealed(const ReachedQuery& q) {
    sql::QueryResult rows = DZ_TRY(query(conn,
                                         "SELECT id, kind, sealed, immutable, created_at, confidence, expires_at, "
                                         "key_slot, key_gen, score FROM " + region.atom_table +
                                             " WHERE region_id = $1 AND id IN (" + q.in_list +
                                             ") AND (expires_at IS NULL OR expires_at > $2)" + q.kind_suffix,
                                         q.params));
    std::vector<KeyRead> keys = DZ_TRY(filter_live_key_bindings(*region.db, rows.rows, 7, 8));
    constexpr StoredFieldCells cells{9, 5, 3, 4, 6};
    for (size_t i = 0; i < rows.rows.size(); ++i) {
      if (!keys[i].live) continue;
      if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
      const sql::Row& row = rows.rows[i];
      const int64_t id = DZ_TRY(value_as_i64(row[0]));
      std::string kind = DZ_TRY(value_as_text(row[1]));
      auto blob = DZ_TRY(value_as_blob(row[2]));
      StoredAtomFields fields = DZ_TRY(decode_stored_fields(row, cells));
      SealedContent opened = DZ_TRY(open_sealed_atom(*handle.atom_wrap_key, keys[i].wrapped_key, id, blob));
      DZ_CHECK(keep(id, std::move(kind), std::move(opened.text), std::move(opened.payload), fields));
    }
    return {};
  }
};

}  // namespace

Result<std::vector<std::pair<int64_t, uint64_t>>, MemoryError> graph_expand_hits(sql::Connection& conn,
                                                                                 const ExpansionRegion& region,
                                                                                 std::span<const int64_t> seeds,
                                                                                 const GraphExpansion& expansion,
                                                                                 const CancelFlag& cancel) {
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  if (expansion.max_atoms > kGraphExpansionAtomCeiling) {
    return fail(MemoryError::work_limit_exceeded(kGraphExpansionAtomCeiling, "graph expansion"));
  }
  std::vector<std::pair<int64_t, uint64_t>> reached;
  if (expansion.depth == 0) return reached;
  std::vector<int64_t> frontier = DZ_TRY(live_seeds(conn, region, seeds, unix_now_micros(), cancel));
  absl::flat_hash_set<int64_t> visited(seeds.begin(), seeds.end());
  ExpansionBudget budget;
  budget.atom_limit = expansion.max_atoms;
  for (uint64_t level = 1;; ++level) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    if (frontier.empty()) break;
    std::vector<int64_t> found =
        DZ_TRY(expand_graph(conn, region, frontier, visited, expansion.edge_kinds, budget, cancel));
    std::vector<int64_t> next;
    for (int64_t id : found) {
      if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
      if (!visited.insert(id).second) continue;
      reached.emplace_back(id, level);
      next.push_back(id);
    }
    if (level >= expansion.depth) break;
    frontier = std::move(next);
  }
  return reached;
}

Result<std::vector<AtomHit>, MemoryError> expanded_hits(MemoryEngine& engine, const std::string& name,
                                                        const RegionHandle& region, std::span<const std::string> kinds,
                                                        const std::optional<json::JsonValue>& payload_filter,
                                                        std::span<const int64_t> seeds,
                                                        const GraphExpansion& expansion, const CancelFlag& cancel) {
  const ExpansionRegion where{region.atom_table, region.region_id,
                              region.encrypted() ? engine.database().get() : nullptr};
  return locked_read(engine, name, region, [&](sql::Connection& conn) -> Result<std::vector<AtomHit>, MemoryError> {
    if (seeds.empty() || expansion.depth == 0) return std::vector<AtomHit>{};
    const std::vector<std::pair<int64_t, uint64_t>> reached =
        DZ_TRY(graph_expand_hits(conn, where, seeds, expansion, cancel));
    if (reached.empty()) return std::vector<AtomHit>{};
    absl::flat_hash_map<int64_t, uint64_t> level_of(reached.begin(), reached.end());
    Materialiser m{conn, region, where, payload_filter, level_of, cancel, {}};
    const int64_t now = unix_now_micros();
    for (size_t start = 0; start < reached.size(); start += kMaxIdsPerStatement) {
      const size_t n = std::min(kMaxIdsPerStatement, reached.size() - start);
      ReachedQuery q = DZ_TRY(reached_query(where, now, std::span(reached).subspan(start, n), kinds, cancel));
      if (region.encrypted()) {
        DZ_CHECK(m.sealed(q));
      } else {
        DZ_CHECK(m.plain(q));
      }
    }
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    sort_by_graph_depth(m.out);
    std::vector<AtomHit> hits;
    hits.reserve(m.out.size());
    for (auto& [level, hit] : m.out) {
      if (cancel.is_cancelled()) {
        for (auto& h : hits) scrub_hit_content(h);
        return fail(MemoryError::interrupted());
      }
      hits.push_back(std::move(hit));
    }
    m.out.clear();
    return hits;
  });
}

}  // namespace dz::mem
