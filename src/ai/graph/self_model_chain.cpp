// The self-model chain: one write-once first version, then versions that
// each supersede the current head, so exactly one version is current.
#include <unordered_set>

#include "ai/graph/belief_graph.hpp"
#include "mem/atoms/atom_operations.hpp"

namespace dz::ai {

void BeliefGraph::cache_self_model_head(int64_t id) {
  std::lock_guard lock(self_model_mu_);
  self_model_head_ = id;
}

Result<int64_t, GraphError> BeliefGraph::set_self_model(const SelfModel& self_model) {
  std::lock_guard write(self_model_write_mu_);
  std::optional<mem::AtomHit> existing = DZ_TRY(mem::fetch_last(*engine_, region_, "self_model"));
  if (existing) return fail(GraphError::self_model_exists());
  const int64_t id = DZ_TRY(store("self_model", self_model.identity, self_model_payload(self_model), true));
  cache_self_model_head(id);
  return id;
}

Result<int64_t, GraphError> BeliefGraph::supersede_self_model(const SelfModel& self_model) {
  std::lock_guard write(self_model_write_mu_);
  std::optional<int64_t> head = DZ_TRY(current_self_model());
  if (!head) return fail(GraphError::no_self_model());
  std::vector<mem::MemoryEdge> superseding = DZ_TRY(collect_edges(std::nullopt, *head, mem::EdgeKind::Supersedes));
  if (!superseding.empty()) return fail(GraphError::self_model_superseded(*head));
  const mem::EdgeTo edges[] = {{*head, mem::EdgeKind::Supersedes}};
  const int64_t id = DZ_TRY(store_linked("self_model", self_model.identity, self_model_payload(self_model), true, edges));
  cache_self_model_head(id);
  return id;
}

Result<std::optional<int64_t>, GraphError> BeliefGraph::current_self_model() {
  {
    std::lock_guard lock(self_model_mu_);
    if (self_model_head_) return self_model_head_;
  }
  // The chain walk reads the engine: not under the cache lock.
  std::optional<int64_t> head = DZ_TRY(verify_self_model_chain());
  if (head) cache_self_model_head(*head);
  return head;
}

Result<std::optional<SelfModel>, GraphError> BeliefGraph::current_self_model_record() {
  std::optional<int64_t> head = DZ_TRY(current_self_model());
  if (!head) return std::nullopt;
  std::optional<mem::AtomHit> hit = DZ_TRY(mem::fetch_one(*engine_, region_, *head));
  if (!hit) return std::nullopt;
  SelfModel out;
  out.identity = DZ_TRY(payload_get_str(hit->payload, "identity", "self_model"));
  out.goal_ref = payload_opt_i64(hit->payload, "goal_ref");
  return out;
}

Result<std::optional<int64_t>, GraphError> BeliefGraph::verify_self_model_chain() {
  // Beyond this many versions every atom read is superseded, so the chain
  // reads as headless: a corruption report rather than a wrong head.
  std::vector<mem::AtomHit> versions =
      DZ_TRY(mem::fetch_kind(*engine_, region_, "self_model", nullptr, kSelfModelReadLimit));
  if (versions.empty()) return std::nullopt;
  std::vector<mem::MemoryEdge> edges = DZ_TRY(collect_edges(std::nullopt, std::nullopt, mem::EdgeKind::Supersedes));
  std::unordered_set<int64_t> superseded;
  for (const auto& e : edges) superseded.insert(e.dst);
  std::optional<int64_t> head;
  for (const auto& v : versions) {
    if (superseded.contains(v.id)) continue;
    if (head) return fail(GraphError::self_model_chain_corrupt());
    head = v.id;
  }
  if (!head) return fail(GraphError::self_model_chain_corrupt());
  return head;
}

}  // namespace dz::ai
