#include "mem/atoms/edge_kind.hpp"

#include <string>

#include "mem/atoms/atom_input.hpp"

namespace dz::mem {
namespace {

constexpr std::array<std::string_view, 8> kNames = {"causes",       "contradicts", "refines",    "precedes",
                                                    "supersedes",   "derived_from", "depends_on", "similar_to"};

constexpr std::string_view kUpsertEdge =
    "INSERT INTO memory_edges (src_id, dst_id, kind, weight, evidence_ref) VALUES ($1, $2, $3, $4, $5) "
    "ON CONFLICT (src_id, dst_id, kind) DO UPDATE SET weight = excluded.weight, evidence_ref = excluded.evidence_ref";

}  // namespace

std::string_view edge_kind_name(EdgeKind kind) { return kNames[static_cast<size_t>(kind)]; }

Result<EdgeKind, MemoryError> edge_kind_from_str(std::string_view text) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == text) return static_cast<EdgeKind>(i);
  }
  return fail(MemoryError::invalid_data("unknown edge kind: " + std::string(text)));
}

Result<void, MemoryError> upsert_edge(sql::Connection& conn, int64_t src, int64_t dst, EdgeKind kind,
                                      const json::JsonValue* evidence, float weight) {
  sql::Value evidence_param = sql::Value::null();
  if (evidence) {
    DZ_CHECK(check_jsonb_storable(*evidence));
    auto text = compact_json(*evidence);
    if (!text) return fail(MemoryError::invalid_data("evidence_ref not serializable: " + text.error().display()));
    evidence_param = sql::Value::text(*text);
  }
  sql::Value params[] = {sql::Value::integer(src), sql::Value::integer(dst), sql::Value::text(edge_kind_name(kind)),
                         sql::Value::real(static_cast<double>(weight)), std::move(evidence_param)};
  DZ_TRY(conn.execute_prepared(kUpsertEdge, params));
  return {};
}

}  // namespace dz::mem
