#include "mem/maint/neighbor_search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "mem/atoms/atom_records.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/atoms/live_keys.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/sealed/sealed_atom.hpp"
#include "sql/eval/binary_op.hpp"

namespace dz::mem {
namespace {

using sql::Value;
using sql::ValueKind;

constexpr size_t kSealedScanRows = 4096;

std::string_view distance_operator(EmbeddingMetric metric) {
  switch (metric) {
    case EmbeddingMetric::L2: return "<->";
    case EmbeddingMetric::Inner: return "<#>";
    case EmbeddingMetric::Cosine: return "<=>";
  }
  return "<=>";
}

int sql_metric_code(EmbeddingMetric metric) {
  switch (metric) {
    case EmbeddingMetric::L2: return 0;
    case EmbeddingMetric::Inner: return 1;
    case EmbeddingMetric::Cosine: return 2;
  }
  return 2;
}

// The superseded-atom condition, on the region-id parameter 2 and the time
// parameter `now_param`.
std::string not_superseded(std::string_view table, size_t now_param) {
  return fmt::format(
      "id NOT IN (SELECT e.dst_id FROM memory_edges e JOIN {0} src ON src.id = e.src_id JOIN {0} dst ON dst.id = "
      "e.dst_id WHERE e.kind = 'supersedes' AND src.region_id = ${1} AND dst.region_id = ${1} AND (src.expires_at IS "
      "NULL OR src.expires_at > ${2}) AND (dst.expires_at IS NULL OR dst.expires_at > ${2}))",
      table, 2, now_param);
}

Result<std::vector<NeighborHit>, MemoryError> plaintext_neighbors(sql::Connection& conn, const RegionHandle& region,
                                                                  std::span<const float> vector,
                                                                  std::span<const std::string> kinds, uint64_t k,
                                                                  const CancelFlag& cancel) {
  const std::string_view op = distance_operator(region.metric);
  std::vector<Value> params{Value::vector(vector), Value::integer(region.region_id)};
  std::vector<std::string> conditions{"region_id = $2"};
  if (!kinds.empty()) {
    std::string placeholders;
    for (const std::string& kind : kinds) {
      if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
      params.push_back(Value::text(kind));
      placeholders += (placeholders.empty() ? "$" : ", $") + std::to_string(params.size());
    }
    conditions.push_back("kind IN (" + placeholders + ")");
  }
  params.push_back(Value::timestamp(unix_now_micros()));
  const size_t now_param = params.size();
  conditions.push_back(fmt::format("(expires_at IS NULL OR expires_at > ${})", now_param));
  conditions.push_back(not_superseded(region.atom_table, now_param));
  std::string where;
  for (const std::string& c : conditions) where += (where.empty() ? "" : " AND ") + c;
  const std::string statement = fmt::format(
      "SELECT id, kind, CAST(payload AS TEXT), text_content, score, confidence, created_at, expires_at, embedding {0} "
      "$1, 0.0, immutable FROM {1} WHERE {2} ORDER BY embedding {0} $1, id LIMIT {3}",
      op, region.atom_table, where, k);
  sql::QueryResult rows = DZ_TRY(query(conn, statement, params));
  std::vector<NeighborHit> hits;
  hits.reserve(rows.rows.size());
  for (const sql::Row& row : rows.rows) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    NeighborHit hit{DZ_TRY(value_as_i64(row[0])), std::nullopt};
    if (!row[8].is_null()) hit.distance = DZ_TRY(stored_f32_from_value(row[8]));
    hits.push_back(hit);
  }
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  return hits;
}

Result<absl::flat_hash_set<int64_t>, MemoryError> superseded_ids(sql::Connection& conn, const RegionHandle& region,
                                                                 int64_t now) {
  const Value params[] = {Value::integer(region.region_id), Value::timestamp(now)};
  sql::QueryResult rows = DZ_TRY(query(
      conn,
      fmt::format("SELECT e.dst_id FROM memory_edges e JOIN {0} src ON src.id = e.src_id JOIN {0} dst ON dst.id = "
                  "e.dst_id WHERE e.kind = 'supersedes' AND src.region_id = $1 AND dst.region_id = $1 "
                  "AND (src.expires_at IS NULL OR src.expires_at > $2) AND (dst.expires_at IS NULL OR dst.expires_at "
                  "> $2)",
                  region.atom_table),
      params));
  absl::flat_hash_set<int64_t> out;
  for (const sql::Row& row : rows.rows) out.insert(DZ_TRY(value_as_i64(row[0])));
  return out;
}

bool nearer(const NeighborHit& a, const NeighborHit& b) {
  // NaN distances sort last; ties by id.
  const float da = a.distance.value_or(std::numeric_limits<float>::quiet_NaN());
  const float db = b.distance.value_or(std::numeric_limits<float>::quiet_NaN());
  if (std::isnan(da) != std::isnan(db)) return std::isnan(db);
  if (!std::isnan(da) && da != db) return da < db;
  return a.id < b.id;
}

Result<std::vector<NeighborHit>, MemoryError> sealed_neighbors(core::DatabaseHandle& db, sql::Connection& conn,
                                                               const RegionHandle& region,
                                                               std::span<const float> vector,
                                                               std::span<const std::string> kinds, uint64_t k,
                                                               const CancelFlag& cancel) {
  const int64_t now = unix_now_micros();
  const absl::flat_hash_set<int64_t> superseded = DZ_TRY(superseded_ids(conn, region, now));
  const Value query_vector = Value::vector(vector);
  const std::string statement = fmt::format(
      "SELECT id, sealed, key_slot, key_gen, kind FROM {} WHERE region_id = $1 AND (expires_at IS NULL OR expires_at "
      "> $2) AND id > $3 ORDER BY id LIMIT {}",
      region.atom_table, kSealedScanRows);
  std::vector<NeighborHit> best;  // a max-heap on `nearer`, at most k
  int64_t cursor = std::numeric_limits<int64_t>::min();
  for (;;) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    const Value params[] = {Value::integer(region.region_id), Value::timestamp(now), Value::integer(cursor)};
    sql::QueryResult page = DZ_TRY(query(conn, statement, params));
    if (page.rows.empty()) break;
    std::vector<KeyRead> keys = DZ_TRY(filter_live_key_bindings(db, page.rows, 2, 3));
    for (size_t i = 0; i < page.rows.size(); ++i) {
      if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
      const sql::Row& row = page.rows[i];
      cursor = DZ_TRY(value_as_i64(row[0]));
      if (!keys[i].live || superseded.contains(cursor)) continue;
      if (!kinds.empty()) {
        if (!row[4].is(ValueKind::Text)) continue;
        if (std::find(kinds.begin(), kinds.end(), row[4].as_text()) == kinds.end()) continue;
      }
      if (!row[1].is(ValueKind::Blob))
        return fail(MemoryError::invalid_data(fmt::format("expected blob, got {}", value_debug(row[1]))));
      std::vector<float> embedding =
          DZ_TRY(sealed_embedding_from_blob(*region.atom_wrap_key, keys[i].wrapped_key, cursor, row[1].as_bytes()));
      auto distance = sql::sql_vector_distance(Value::vector(embedding), query_vector, sql_metric_code(region.metric));
      std::fill(embedding.begin(), embedding.end(), 0.0f);
      if (!distance) return fail(MemoryError(std::move(distance).error()));
      NeighborHit hit{cursor, DZ_TRY(stored_f32_from_value(*distance))};
      if (k == 0) continue;
      if (best.size() < k) {
        best.push_back(hit);
        std::push_heap(best.begin(), best.end(), nearer);
      } else if (nearer(hit, best.front())) {
        std::pop_heap(best.begin(), best.end(), nearer);
        best.back() = hit;
        std::push_heap(best.begin(), best.end(), nearer);
      }
    }
    if (page.rows.size() < kSealedScanRows) break;
  }
  std::sort_heap(best.begin(), best.end(), nearer);
  return best;
}

}  // namespace

Result<std::vector<NeighborHit>, MemoryError> nearest_neighbors(core::DatabaseHandle& db, sql::Connection& conn,
                                                                const RegionHandle& region,
                                                                std::span<const float> vector,
                                                                std::span<const std::string> kinds, uint64_t k,
                                                                const CancelFlag& cancel) {
  if (region.encrypted()) return sealed_neighbors(db, conn, region, vector, kinds, k, cancel);
  return plaintext_neighbors(conn, region, vector, kinds, k, cancel);
}

std::vector<SimilarityLink> select_similarity_neighbors(std::span<const NeighborHit> hits, int64_t src,
                                                        uint64_t neighbors, float max_distance) {
  std::vector<SimilarityLink> links;
  for (const NeighborHit& hit : hits) {
    if (links.size() >= neighbors) break;
    if (!hit.distance || hit.id == src || !(*hit.distance <= max_distance)) continue;
    links.push_back(SimilarityLink{hit.id, 1.0f / (1.0f + std::max(*hit.distance, 0.0f)), std::nullopt});
  }
  return links;
}

}  // namespace dz::mem
