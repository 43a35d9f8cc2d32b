// Typed, weighted, directed edges between atoms of one region, keyed by
// (source, destination, kind) in `memory_edges`. Edge rows, evidence
// included, are stored unsealed in every region.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "json/json_value.hpp"
#include "mem/error/memory_error.hpp"
#include "sql/connection/connection.hpp"

namespace dz::mem {

// Codes are fixed; the name is the only external form. SQL orders kinds by
// name: causes, contradicts, depends_on, derived_from, precedes, refines,
// similar_to, supersedes.
enum class EdgeKind : uint8_t {
  Causes = 0,
  Contradicts = 1,
  Refines = 2,
  Precedes = 3,
  Supersedes = 4,
  DerivedFrom = 5,
  DependsOn = 6,
  SimilarTo = 7,
};

inline constexpr std::array<EdgeKind, 8> kAllEdgeKinds = {
    EdgeKind::Causes,     EdgeKind::Contradicts, EdgeKind::Refines,  EdgeKind::Precedes,
    EdgeKind::Supersedes, EdgeKind::DerivedFrom, EdgeKind::DependsOn, EdgeKind::SimilarTo};

std::string_view edge_kind_name(EdgeKind kind);

// Exactly one of the eight names, byte for byte; else "unknown edge kind: {}".
Result<EdgeKind, MemoryError> edge_kind_from_str(std::string_view text);

// Kinds whose live edges may not form a directed cycle.
inline bool edge_kind_is_acyclic(EdgeKind kind) {
  return kind == EdgeKind::Supersedes || kind == EdgeKind::DependsOn;
}

struct MemoryEdge {
  int64_t src = 0;
  int64_t dst = 0;
  EdgeKind kind = EdgeKind::Causes;
  float weight = 1.0f;
  std::optional<json::JsonValue> evidence;
};

// An edge from an atom being stored to an existing atom (weight 1.0, no
// evidence); see remember_linked.
struct EdgeTo {
  int64_t dst = 0;
  EdgeKind kind = EdgeKind::DerivedFrom;
};

// Creates the edge, or replaces the weight and evidence of the existing one
// (no evidence stores NULL), inside the caller's transaction. Checks nothing
// about the atoms, the weight or cycles: callers do.
Result<void, MemoryError> upsert_edge(sql::Connection& conn, int64_t src, int64_t dst, EdgeKind kind,
                                      const json::JsonValue* evidence, float weight);

}  // namespace dz::mem
