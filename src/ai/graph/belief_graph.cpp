// The handle and the engine calls every graph operation shares.
#include "ai/graph/belief_graph.hpp"

#include "mem/atoms/atom_operations.hpp"

namespace dz::ai {
mem::AtomInput BeliefGraph::graph_atom(std::string kind, std::string text, json::JsonValue payload, bool immutable,
                                       float importance, float confidence) {
  mem::AtomInput atom;
  atom.kind = std::move(kind);
  atom.text = std::move(text);
  atom.payload = std::move(payload);
  atom.importance = importance;
  atom.confidence = confidence;
  atom.immutable = immutable;
  return atom;
}

BeliefGraph::BeliefGraph(std::string region, std::shared_ptr<mem::MemoryEngine> engine)
    : region_(std::move(region)), engine_(std::move(engine)) {}

Result<int64_t, GraphError> BeliefGraph::store(std::string kind, std::string text, json::JsonValue payload,
                                               bool immutable, float importance, float confidence) {
  mem::AtomInput atom = graph_atom(std::move(kind), std::move(text), std::move(payload), immutable, importance,
                                   confidence);
  return DZ_TRY(mem::remember(*engine_, region_, atom, {}, nullptr));
}

Result<int64_t, GraphError> BeliefGraph::store_linked(std::string kind, std::string text, json::JsonValue payload,
                                                      bool immutable, std::span<const mem::EdgeTo> edges,
                                                      float importance, float confidence) {
  mem::AtomInput atom = graph_atom(std::move(kind), std::move(text), std::move(payload), immutable, importance,
                                   confidence);
  mem::LinkedAtom stored = DZ_TRY(mem::remember_linked(*engine_, region_, atom, edges));
  if (stored.edge_error) return fail(GraphError(std::move(*stored.edge_error)));
  return stored.id;
}

Result<std::vector<int64_t>, GraphError> BeliefGraph::store_linked_batch(std::span<const mem::LinkedInput> atoms) {
  std::vector<mem::LinkedAtom> stored = DZ_TRY(mem::remember_linked_batch(*engine_, region_, atoms));
  std::vector<int64_t> ids;
  ids.reserve(stored.size());
  for (mem::LinkedAtom& atom : stored) {
    if (atom.edge_error) return fail(GraphError(std::move(*atom.edge_error)));
    ids.push_back(atom.id);
  }
  return ids;
}

Result<std::vector<mem::AtomHit>, GraphError> BeliefGraph::read_kind_bounded(std::string_view kind, uint64_t limit) {
  std::vector<mem::AtomHit> hits = DZ_TRY(mem::fetch_kind(*engine_, region_, kind, nullptr, limit + 1));
  if (hits.size() > limit) return fail(GraphError::too_many_atoms(std::string(kind), limit));
  return hits;
}

Result<std::vector<mem::MemoryEdge>, GraphError> BeliefGraph::collect_edges(std::optional<int64_t> source,
                                                                            std::optional<int64_t> destination,
                                                                            mem::EdgeKind kind) {
  mem::EdgeQuery filters;
  filters.src = source ? mem::IdFilter::one(*source) : mem::IdFilter::none();
  filters.dst = destination ? mem::IdFilter::one(*destination) : mem::IdFilter::none();
  filters.kind = kind;
  return collect_matching_edges(std::move(filters));
}

Result<std::vector<mem::MemoryEdge>, GraphError> BeliefGraph::collect_edges_into(
    std::span<const int64_t> destinations, mem::EdgeKind kind) {
  mem::EdgeQuery filters;
  filters.dst = mem::IdFilter::set({destinations.begin(), destinations.end()});
  filters.kind = kind;
  return collect_matching_edges(std::move(filters));
}

Result<std::vector<mem::MemoryEdge>, GraphError> BeliefGraph::collect_matching_edges(mem::EdgeQuery filters) {
  std::vector<mem::MemoryEdge> out;
  while (true) {
    mem::EdgePage page = DZ_TRY(mem::fetch_edge_page(*engine_, region_, filters, kEdgePageSize));
    for (auto& e : page.edges) out.push_back(std::move(e));
    if (!page.next) return out;
    filters.after = page.next;
  }
}

Result<void, GraphError> BeliefGraph::check_anchors(int64_t goal_ref, int64_t self_model_ref) {
  // Both anchors in one engine read; the goal is judged first.
  std::vector<std::optional<mem::AtomHit>> hits;
  if (goal_ref == self_model_ref) {
    std::optional<mem::AtomHit> hit = DZ_TRY(mem::fetch_one(*engine_, region_, goal_ref));
    hits = {hit, hit};
  } else {
    const int64_t ids[] = {goal_ref, self_model_ref};
    hits = DZ_TRY(mem::fetch_by_ids(*engine_, region_, ids));
  }
  if (!hits[0]) return fail(GraphError::goal_not_found(goal_ref));
  if (!hits[0]->immutable) return fail(GraphError::goal_mutable(goal_ref));
  if (!hits[1]) return fail(GraphError::self_model_not_found(self_model_ref));
  if (!hits[1]->immutable) return fail(GraphError::self_model_mutable(self_model_ref));
  return {};
}

}  // namespace dz::ai
