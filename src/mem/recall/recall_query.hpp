// One recall request before it runs: what to look for (text and/or vector),
// how many hits, which atoms qualify, how the four ranking signals are
// weighted, and whether to expand along edges. Callers start from the
// standard request and fill in their own arguments; the agent's standing
// settings (`RecallContext`) merge in through `apply_context`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json_value.hpp"
#include "mem/atoms/edge_kind.hpp"

namespace dz::mem {

// The fusion weights, always in this order. Zero and negative weights are
// allowed; recall refuses non-finite ones and sums that overflow f32.
struct RecallWeights {
  float semantic = 0.45f;
  float keyword = 0.2f;
  float recency = 0.2f;
  float importance = 0.15f;
  bool operator==(const RecallWeights&) const = default;
};

// Every builder in the system caps an expansion at this many added atoms;
// the expansion itself refuses more than `kGraphExpansionAtomCeiling`.
inline constexpr uint64_t kDefaultGraphExpansionAtoms = 10000;
inline constexpr uint64_t kGraphExpansionAtomCeiling = 100000;

struct GraphExpansion {
  std::vector<EdgeKind> edge_kinds;  // empty: every kind
  uint64_t depth = 0;                // 0: no expansion
  uint64_t max_atoms = kDefaultGraphExpansionAtoms;
  bool operator==(const GraphExpansion&) const = default;
};

// The agent's standing recall settings.
struct RecallContext {
  std::optional<int64_t> as_of_micros;
  std::vector<std::string> kinds;
  std::optional<GraphExpansion> graph_expand;
  std::optional<json::JsonValue> payload_filter;
  RecallWeights weights;

  // Evidence, facts and reflections, recency switched off.
  static RecallContext narrative_default();
};

struct RecallQuery {
  std::optional<std::string> text;
  // Used for the semantic search instead of embedding `text`.
  std::optional<std::vector<float>> embedding;
  // Hits wanted; in the MMR form, the candidates that go into selection.
  uint64_t k = 0;
  std::vector<std::string> kinds;  // empty: every kind
  std::optional<json::JsonValue> payload_filter;
  RecallWeights weights;
  // The recency anchor; absent: now. Never changes which atoms are live.
  std::optional<int64_t> as_of_micros;
  std::optional<GraphExpansion> graph_expand;
  bool include_superseded = false;

  // The standard request every caller starts from.
  static RecallQuery standard(std::optional<std::string> text, uint64_t k);

  // Weights always; kinds, expansion, anchor and filter when the context
  // has them. Text, embedding, k and include_superseded stay.
  RecallQuery apply_context(const RecallContext& context) &&;
  RecallQuery with_payload_filter(std::optional<json::JsonValue> filter) &&;
  RecallQuery with_kinds(std::vector<std::string> kinds) &&;
};

// The optional modifiers as callers supply them: an absent one leaves the
// standard value in place.
struct RecallOptions {
  std::optional<json::JsonValue> payload_filter;
  std::optional<RecallWeights> weights;
  std::optional<int64_t> as_of_micros;
  // Depth and edge kinds; `max_atoms` is always the default cap.
  std::optional<GraphExpansion> graph_expand;
  std::optional<bool> include_superseded;

  void apply_to(RecallQuery& query) &&;
};

// The diversified form: `k` hits chosen out of the request's `k`
// candidates, `lambda` from pure novelty (0) to pure relevance (1).
struct MmrParams {
  uint64_t k = 4;
  float lambda = 0.5f;
};

}  // namespace dz::mem
