// The profile (a recall plus the edges among its hits) and provenance (the
// derived_from edges of atoms to their live sources).
#include <limits>
#include <tuple>

#include "mem/atoms/atom_operations.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/atoms/read_frame.hpp"
#include "mem/atoms/write_frame.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/limits/read_limits.hpp"
#include "mem/recall/held_hits.hpp"
#include "mem/recall/recall.hpp"
#include "mem/sealed/key_bindings.hpp"

namespace dz::mem {
namespace {

using Pair = std::pair<int64_t, int64_t>;

Result<std::vector<Pair>, MemoryError> provenance_edges_query(core::DatabaseHandle& db, sql::Connection& conn,
                                                              const RegionHandle& region, std::span<const int64_t> ids,
                                                              const CancelFlag& cancel) {
  if (ids.empty()) return std::vector<Pair>{};
  std::vector<sql::Value> params{sql::Value::integer(region.region_id), sql::Value::timestamp(unix_now_micros())};
  std::string where =
      "s.region_id = $1 AND d.region_id = $1 AND (s.expires_at IS NULL OR s.expires_at > $2) AND (d.expires_at IS "
      "NULL OR d.expires_at > $2) AND e.src_id IN (";
  for (size_t i = 0; i < ids.size(); ++i) {
    DZ_CHECK(check_cancel(cancel));
    params.push_back(sql::Value::integer(ids[i]));
    where += (i ? ", $" : "$") + std::to_string(params.size());
  }
  params.push_back(sql::Value::text(edge_kind_name(EdgeKind::DerivedFrom)));
  where += ") AND e.kind = $" + std::to_string(params.size());
  const uint64_t limit = kProvenanceEdgeLimit;
  const uint64_t batch = region.encrypted() ? std::max<uint64_t>(limit, 64) : limit;
  const std::string columns =
      region.encrypted() ? "e.src_id, e.dst_id, e.kind, s.id, s.key_slot, s.key_gen, d.id, d.key_slot, d.key_gen"
                         : "e.src_id, e.dst_id, e.kind";
  std::vector<Pair> out;
  std::optional<std::tuple<int64_t, int64_t, std::string>> cursor;
  for (;;) {
    DZ_CHECK(check_cancel(cancel));
    std::vector<sql::Value> p = params;
    std::string w = where;
    if (cursor) {
      p.push_back(sql::Value::integer(std::get<0>(*cursor)));
      const std::string a = std::to_string(p.size());
      p.push_back(sql::Value::integer(std::get<1>(*cursor)));
      const std::string b = std::to_string(p.size());
      p.push_back(sql::Value::text(std::get<2>(*cursor)));
      const std::string k = std::to_string(p.size());
      w += " AND (e.src_id > $" + a + " OR (e.src_id = $" + a + " AND e.dst_id > $" + b + ") OR (e.src_id = $" + a +
           " AND e.dst_id = $" + b + " AND e.kind > $" + k + "))";
    }
    p.push_back(sql::Value::integer(static_cast<int64_t>(batch)));
    const std::string statement = "SELECT " + columns + " FROM memory_edges e JOIN " + region.atom_table +
                                  " s ON s.id = e.src_id JOIN " + region.atom_table + " d ON d.id = e.dst_id WHERE " +
                                  w + " ORDER BY e.src_id, e.dst_id, e.kind LIMIT $" + std::to_string(p.size());
    sql::QueryResult rows = DZ_TRY(query(conn, statement, p));
    if (!rows.rows.empty()) {
      const sql::Row& last = rows.rows.back();
      cursor.emplace(DZ_TRY(value_as_i64(last[0])), DZ_TRY(value_as_i64(last[1])), DZ_TRY(value_as_text(last[2])));
    }
    std::vector<uint8_t> live(rows.rows.size(), 1);
    if (region.encrypted() && !rows.rows.empty()) {
      std::vector<KeyBinding> bindings;
      bindings.reserve(rows.rows.size() * 2);
      for (const auto& row : rows.rows) {
        bindings.push_back(DZ_TRY(KeyBinding::from_values(DZ_TRY(value_as_i64(row[3])), row[4], row[5])));
        bindings.push_back(DZ_TRY(KeyBinding::from_values(DZ_TRY(value_as_i64(row[6])), row[7], row[8])));
      }
      std::vector<uint8_t> flags = DZ_TRY(read_atom_keys_batch(db, bindings));
      for (size_t i = 0; i < rows.rows.size(); ++i) live[i] = flags[2 * i] && flags[2 * i + 1];
    }
    for (size_t i = 0; i < rows.rows.size() && out.size() < limit; ++i) {
      if (!live[i]) continue;
      DZ_CHECK(check_cancel(cancel));
      out.emplace_back(DZ_TRY(value_as_i64(rows.rows[i][0])), DZ_TRY(value_as_i64(rows.rows[i][1])));
    }
    if (out.size() >= limit || rows.rows.size() < batch) return out;
  }
}

}  // namespace

Result<MemoryProfile, MemoryError> profile(MemoryEngine& engine, std::string_view region, RecallQuery query,
                                           uint64_t edge_limit) {
  MemoryProfile out;
  out.atoms = DZ_TRY(recall(engine, region, std::move(query)));
  HeldHits held(std::move(out.atoms));
  std::vector<int64_t> ids;
  ids.reserve(held.size());
  for (const AtomHit& h : held.hits()) ids.push_back(h.id);
  if (edge_limit == std::numeric_limits<uint64_t>::max()) {
    return fail(MemoryError::invalid_data("profile edge limit out of range"));
  }
  EdgeQuery edges;
  edges.src = IdFilter::set(ids);
  edges.dst = IdFilter::set(ids);
  edges.limit = edge_limit + 1;
  out.edges = DZ_TRY(fetch_edges(engine, region, edges));
  out.edges_truncated = out.edges.size() > edge_limit;
  if (out.edges_truncated) out.edges.resize(static_cast<size_t>(edge_limit));
  for (const MemoryEdge& e : out.edges) {
    DZ_CHECK(read_limit_charge_edges(ReadLimitKind::ReturnedItems, e.evidence ? &*e.evidence : nullptr));
  }
  out.atoms = std::move(held).release();
  return out;
}

Result<std::vector<Pair>, MemoryError> provenance_edges(MemoryEngine& engine, std::string_view region_name,
                                                        std::span<const int64_t> atom_ids) {
  core::DatabaseHandle& db = *engine.database();
  const CancelFlag cancel = db.cancel_token();
  DZ_CHECK(check_cancel(cancel));
  const std::string name = ascii_lowercase(region_name);
  RegionHandle region = DZ_TRY(engine.resolve_region(name));
  std::vector<Pair> pairs = DZ_TRY(locked_read(engine, name, region, [&](sql::Connection& conn) {
    return provenance_edges_query(db, conn, region, atom_ids, cancel);
  }));
  DZ_CHECK(check_cancel(cancel));
  return pairs;
}

}  // namespace dz::mem
