#include "mem/maint/similarity_policy.hpp"

#include <cmath>
#include <limits>
#include <map>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "mem/atoms/atom_records.hpp"
#include "mem/atoms/edge_kind.hpp"
#include "mem/atoms/id_lists.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/recall/attachment_checks.hpp"

namespace dz::mem {
namespace {

using sql::Value;

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u00{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

std::string kind_filter_json(std::span<const std::string> kinds) {
  std::string out = "[";
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, kinds[i]);
  }
  return out + "]";
}

Result<RecomputeOutcome, MemoryError> recompute_similar_to(MemoryEngine& engine, sql::Connection& conn,
                                                           std::string_view name, const RegionHandle& region,
                                                           int64_t src, std::span<const SimilarityLink> links,
                                                           const CancelFlag& cancel, bool allow_reembedding) {
  std::map<int64_t, const SimilarityLink*> wanted;
  for (const SimilarityLink& link : links) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    if (!std::isfinite(link.weight)) return fail(MemoryError::invalid_data("edge weight must be finite"));
    if (link.dst == src) return fail(MemoryError::link_cycle(src, src));
    if (!wanted.emplace(link.dst, &link).second)
      return fail(MemoryError::invalid_data(fmt::format("duplicate destination atom {}", link.dst)));
  }
  std::vector<int64_t> ids;
  ids.reserve(wanted.size() + 1);
  for (const auto& [dst, link] : wanted) ids.push_back(dst);
  ids.push_back(src);
  std::sort(ids.begin(), ids.end());
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  DZ_CHECK(engine.revalidate_region(conn, region, name, allow_reembedding));
  DZ_CHECK(require_live_atoms(conn, *engine.database(), region, name, ids));

  const Value source[] = {Value::integer(src)};
  sql::QueryResult recorded_rows =
      DZ_TRY(query(conn, "SELECT dst_id FROM memory_similarity_edges WHERE src_id = $1", source));
  absl::flat_hash_set<int64_t> recorded;
  for (const sql::Row& row : recorded_rows.rows) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    recorded.insert(DZ_TRY(value_as_i64(row[0])));
  }
  RecomputeOutcome outcome;
  for (int64_t dst : recorded)
    if (!wanted.contains(dst)) ++outcome.links_dropped;

  DZ_TRY(execute_params(conn,
                        "DELETE FROM memory_edges WHERE src_id = $1 AND kind = 'similar_to' AND dst_id IN (SELECT "
                        "dst_id FROM memory_similarity_edges WHERE src_id = $1)",
                        source));
  DZ_TRY(execute_params(conn, "DELETE FROM memory_similarity_edges WHERE src_id = $1", source));
  for (const auto& [dst, link] : wanted) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    const Value pair[] = {Value::integer(src), Value::integer(dst)};
    sql::QueryResult manual = DZ_TRY(query(
        conn, "SELECT 1 FROM memory_edges WHERE src_id = $1 AND dst_id = $2 AND kind = 'similar_to' LIMIT 1", pair));
    // A hand-made edge stays the user's: unchanged, unrecorded, uncounted.
    if (!manual.rows.empty()) continue;
    DZ_CHECK(upsert_edge(conn, src, dst, EdgeKind::SimilarTo, link->evidence ? &*link->evidence : nullptr,
                         link->weight));
    DZ_TRY(execute_params(conn, "INSERT INTO memory_similarity_edges (src_id, dst_id) VALUES ($1, $2)", pair));
    ++outcome.links_added;
  }
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  return outcome;
}

Result<RecomputeOutcome, MemoryError> upsert_similarity_policy(MemoryEngine& engine, sql::Connection& conn,
                                                               std::string_view name, const RegionHandle& region,
                                                               int64_t src, std::span<const SimilarityLink> links,
                                                               const CancelFlag& cancel,
                                                               std::span<const std::string> kinds, uint64_t neighbors,
                                                               float max_distance, float importance) {
  return in_transaction(conn, [&](sql::Connection& c) -> Result<RecomputeOutcome, MemoryError> {
    RecomputeOutcome outcome = DZ_TRY(recompute_similar_to(engine, c, name, region, src, links, cancel, false));
    const std::string kinds_json = kind_filter_json(kinds);
    if (neighbors > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return fail(MemoryError::invalid_data("similarity neighbor count is out of range"));
    const Value policy[] = {Value::integer(region.region_id), Value::integer(src),
                            Value::integer(static_cast<int64_t>(neighbors)),
                            Value::real(static_cast<double>(max_distance)), Value::text(kinds_json)};
    DZ_TRY(execute_params(c,
                          "INSERT INTO memory_similarity_policies (region_id, src_id, neighbors, max_distance, kinds) "
                          "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (src_id) DO UPDATE SET region_id = $1, neighbors = "
                          "$3, max_distance = $4, kinds = $5",
                          policy));
    const Value score[] = {Value::real(static_cast<double>(importance)), Value::integer(src),
                           Value::integer(region.region_id)};
    DZ_TRY(execute_params(c, "UPDATE " + region.atom_table + " SET score = $1 WHERE id = $2 AND region_id = $3",
                          score));
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    return outcome;
  });
}

}  // namespace dz::mem
