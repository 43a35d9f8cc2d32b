#include "mem/maint/reweave.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "json/json_reader.hpp"
#include "mem/atoms/atom_records.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/atoms/id_lists.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/maint/evolve_source.hpp"
#include "mem/maint/neighbor_search.hpp"
#include "mem/maint/similarity_policy.hpp"

namespace dz::mem {
namespace {

using sql::Value;
using sql::ValueKind;

struct StoredPolicy {
  int64_t src = 0;
  uint64_t neighbors = 0;
  float max_distance = 0;
  std::vector<std::string> kinds;  // sorted, unique
};

Result<std::vector<std::string>, MemoryError> decode_kinds(const Value& value) {
  if (!value.is(ValueKind::Text))
    return fail(MemoryError::invalid_data(fmt::format("expected text, got {}", value_debug(value))));
  auto invalid = [](const std::string& why) {
    return MemoryError::invalid_data(fmt::format("stored similarity kind filter is invalid: {}", why));
  };
  auto parsed = json::json_from_str(value.as_text());
  if (!parsed) return fail(invalid(parsed.error().display()));
  if (!parsed->is_array()) return fail(invalid("expected a JSON array of strings"));
  std::vector<std::string> kinds;
  for (const json::JsonValue& item : parsed->as_array()) {
    if (!item.is_string()) return fail(invalid("expected a JSON array of strings"));
    kinds.push_back(item.as_string());
  }
  std::sort(kinds.begin(), kinds.end());
  kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
  return kinds;
}

Result<StoredPolicy, MemoryError> decode_policy(const sql::Row& row) {
  StoredPolicy p;
  const int64_t neighbors = DZ_TRY(value_as_i64(row[1]));
  if (neighbors < 0) return fail(MemoryError::invalid_data("stored similarity neighbor count is out of range"));
  p.neighbors = static_cast<uint64_t>(neighbors);
  p.max_distance = DZ_TRY(stored_f32_from_value(row[2]));
  p.kinds = DZ_TRY(decode_kinds(row[3]));
  p.src = DZ_TRY(value_as_i64(row[0]));
  return p;
}

Result<std::vector<StoredPolicy>, MemoryError> read_policy_page(MemoryEngine& engine, const RegionHandle& region,
                                                                int64_t& cursor, const CancelFlag& cancel) {
  std::vector<int64_t> ids;
  {
    EngineConnection conn = DZ_TRY(engine.connect());
    const Value params[] = {Value::integer(region.region_id), Value::integer(cursor)};
    sql::QueryResult rows = DZ_TRY(query(
        *conn,
        fmt::format("SELECT src_id FROM memory_similarity_policies WHERE region_id = $1 AND src_id > $2 ORDER BY "
                    "src_id LIMIT {}",
                    kReweavePageRows),
        params));
    for (const sql::Row& row : rows.rows) {
      if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
      ids.push_back(DZ_TRY(value_as_i64(row[0])));
    }
  }
  if (ids.empty()) return std::vector<StoredPolicy>{};
  cursor = ids.back();
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  EngineConnection conn = DZ_TRY(engine.connect());
  const Value params[] = {Value::integer(region.region_id)};
  sql::QueryResult rows = DZ_TRY(query(
      *conn,
      fmt::format("SELECT src_id, neighbors, max_distance, CAST(kinds AS TEXT) FROM memory_similarity_policies WHERE "
                  "region_id = $1 AND src_id IN ({}) ORDER BY src_id",
                  join_ids(ids)),
      params));
  std::vector<StoredPolicy> policies;
  for (const sql::Row& row : rows.rows) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    policies.push_back(DZ_TRY(decode_policy(row)));
  }
  return policies;
}

Result<bool, MemoryError> source_is_live(sql::Connection& conn, const RegionHandle& region, int64_t src) {
  const Value params[] = {Value::integer(src), Value::integer(region.region_id), Value::timestamp(unix_now_micros())};
  sql::QueryResult rows = DZ_TRY(query(
      conn,
      fmt::format("SELECT 1 FROM {} WHERE id = $1 AND region_id = $2 AND (expires_at IS NULL OR expires_at > $3) LIMIT 1",
                  region.atom_table),
      params));
  return !rows.rows.empty();
}

// Phase B of a dead source: its policy and recorded edges go; the count of
// its recorded rows is what was cleared.
Result<uint64_t, MemoryError> clear_dead_source(MemoryEngine& engine, sql::Connection& conn, std::string_view name,
                                                const RegionHandle& region, int64_t src, const CancelFlag& cancel) {
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  DZ_CHECK(engine.revalidate_region(conn, region, name, true));
  const Value source[] = {Value::integer(src)};
  sql::QueryResult counted =
      DZ_TRY(query(conn, "SELECT COUNT(*) FROM memory_similarity_edges WHERE src_id = $1", source));
  int64_t n = 0;
  if (!counted.rows.empty() && !counted.rows[0].empty()) n = std::max<int64_t>(0, DZ_TRY(value_as_i64(counted.rows[0][0])));
  DZ_TRY(execute_params(conn,
                        "DELETE FROM memory_edges WHERE src_id = $1 AND kind = 'similar_to' AND dst_id IN (SELECT "
                        "dst_id FROM memory_similarity_edges WHERE src_id = $1)",
                        source));
  DZ_TRY(execute_params(conn, "DELETE FROM memory_similarity_edges WHERE src_id = $1", source));
  DZ_TRY(execute_params(conn, "DELETE FROM memory_similarity_policies WHERE src_id = $1", source));
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  return static_cast<uint64_t>(n);
}

Result<void, MemoryError> reweave_policy(MemoryEngine& engine, std::string_view name, const RegionHandle& region,
                                         const StoredPolicy& policy, const CancelFlag& cancel, EngineLockGuard& guard,
                                         ReweaveCounts& counts) {
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  std::optional<std::vector<SimilarityLink>> links;
  {
    std::unique_ptr<sql::Connection> c1 = DZ_TRY(engine.connect());
    DZ_CHECK(engine.revalidate_region(*c1, region, name, true));
    if (DZ_TRY(source_is_live(*c1, region, policy.src))) {
      EvolveSource source = DZ_TRY(read_evolve_source(*engine.database(), *c1, name, region, policy.src));
      if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
      const uint64_t k =
          policy.neighbors == std::numeric_limits<uint64_t>::max() ? policy.neighbors : policy.neighbors + 1;
      std::vector<NeighborHit> hits = DZ_TRY(
          nearest_neighbors(*engine.database(), *c1, region, source.embedding, policy.kinds, k, cancel));
      if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
      links = select_similarity_neighbors(hits, policy.src, policy.neighbors, policy.max_distance);
    }
  }
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  std::unique_ptr<sql::Connection> c2 = DZ_TRY(engine.connect());
  RecomputeOutcome outcome;
  uint64_t cleared = 0;
  auto written = in_transaction(*c2, [&](sql::Connection& c) -> Result<void, MemoryError> {
    if (links) {
      outcome = DZ_TRY(recompute_similar_to(engine, c, name, region, policy.src, *links, cancel, true));
    } else {
      cleared = DZ_TRY(clear_dead_source(engine, c, name, region, policy.src, cancel));
    }
    return {};
  });
  if (!written) {
    engine.defer_detach_on_not_found(name, region.region_id, written.error(), guard);
    return written;
  }
  c2.reset();
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  counts.rewoven += outcome.links_added;
  counts.cleared += links ? outcome.links_dropped : cleared;
  return {};
}

}  // namespace

Result<ReweaveCounts, MemoryError> reweave_similarity_edges(MemoryEngine& engine, std::string_view name,
                                                            const CancelFlag& cancel, EngineLockGuard& guard) {
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  RegionHandle region = DZ_TRY(engine.resolve_region(name));
  ReweaveCounts counts;
  int64_t cursor = std::numeric_limits<int64_t>::min();
  for (;;) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    std::vector<StoredPolicy> page = DZ_TRY(read_policy_page(engine, region, cursor, cancel));
    if (page.empty()) return counts;
    for (const StoredPolicy& policy : page) DZ_CHECK(reweave_policy(engine, name, region, policy, cancel, guard, counts));
  }
}

}  // namespace dz::mem
