#include "mem/recall/recall_query.hpp"

namespace dz::mem {

RecallContext RecallContext::narrative_default() {
  RecallContext context;
  context.kinds = {"evidence", "fact", "reflection"};
  context.weights = RecallWeights{0.45f, 0.2f, 0.0f, 0.15f};
  return context;
}

RecallQuery RecallQuery::standard(std::optional<std::string> text, uint64_t k) {
  RecallQuery query;
  query.text = std::move(text);
  query.k = k;
  return query;
}

RecallQuery RecallQuery::apply_context(const RecallContext& context) && {
  weights = context.weights;
  if (!context.kinds.empty()) kinds = context.kinds;
  if (context.graph_expand) graph_expand = context.graph_expand;
  if (context.as_of_micros) as_of_micros = context.as_of_micros;
  if (context.payload_filter) payload_filter = context.payload_filter;
  return std::move(*this);
}

RecallQuery RecallQuery::with_payload_filter(std::optional<json::JsonValue> filter) && {
  payload_filter = std::move(filter);
  return std::move(*this);
}

RecallQuery RecallQuery::with_kinds(std::vector<std::string> new_kinds) && {
  kinds = std::move(new_kinds);
  return std::move(*this);
}

void RecallOptions::apply_to(RecallQuery& query) && {
  if (payload_filter) query.payload_filter = std::move(payload_filter);
  if (weights) query.weights = *weights;
  if (as_of_micros) query.as_of_micros = as_of_micros;
  if (graph_expand) {
    graph_expand->max_atoms = kDefaultGraphExpansionAtoms;
    query.graph_expand = std::move(graph_expand);
  }
  if (include_superseded) query.include_superseded = *include_superseded;
}

}  // namespace dz::mem
