// Goals and their status, the task plan, evidence, reflections, hypotheses
// and the provenance test of co-instantiation checks.
#include <algorithm>
#include <limits>

#include "ai/graph/belief_graph.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/atoms/edge_probe.hpp"
#include "mem/limits/read_limits.hpp"
#include "mem/recall/recall.hpp"
#include "sql/connection/read_budget.hpp"

namespace dz::ai {

using mem::EdgeKind;

Result<int64_t, GraphError> BeliefGraph::add_goal(const Goal& goal) {
  return store("goal", goal.prompt, goal_payload(goal), true);
}

Result<int64_t, GraphError> BeliefGraph::add_task(const Task& task, std::span<const int64_t> deps, int64_t goal_id) {
  std::vector<mem::EdgeTo> edges;
  edges.reserve(deps.size() + 1);
  for (int64_t dep : deps) edges.push_back({dep, EdgeKind::DependsOn});
  edges.push_back({goal_id, EdgeKind::Refines});
  return store_linked("task", task.description, new_task_payload(task, deps), false, edges);
}

Result<void, GraphError> BeliefGraph::rewrite_task(int64_t id, const Task& task, const mem::AtomHit* stored) {
  json::JsonValue payload = task_payload(task);
  if (stored != nullptr) keep_recorded_dependencies(stored->payload, payload);
  DZ_CHECK(mem::update_atom_payload(*engine_, region_, id, std::move(payload), true));
  return {};
}

Result<void, GraphError> BeliefGraph::update_task(int64_t id, const Task& task) {
  std::optional<mem::AtomHit> stored = DZ_TRY(mem::fetch_one(*engine_, region_, id));
  return rewrite_task(id, task, stored ? &*stored : nullptr);
}

Result<void, GraphError> BeliefGraph::set_task_status(int64_t id, TaskStatus status) {
  std::optional<mem::AtomHit> stored = DZ_TRY(mem::fetch_one(*engine_, region_, id));
  if (!stored) return fail(GraphError::task_not_found(id));
  Task task = DZ_TRY(decode_task(stored->payload));
  task.status = status;
  return rewrite_task(id, task, &*stored);
}

Result<void, GraphError> BeliefGraph::record_task_failure(int64_t id, std::string_view error) {
  std::optional<mem::AtomHit> stored = DZ_TRY(mem::fetch_one(*engine_, region_, id));
  if (!stored) return fail(GraphError::task_not_found(id));
  Task task = DZ_TRY(decode_task(stored->payload));
  task.status = TaskStatus::Failed;
  if (task.attempts < std::numeric_limits<uint32_t>::max()) ++task.attempts;
  task.last_error = std::string(error);
  return rewrite_task(id, task, &*stored);
}

Result<std::optional<mem::AtomHit>, GraphError> BeliefGraph::goal_status_atom(int64_t goal_id) {
  const json::JsonValue filter = json::JsonValue::object(
      json::JsonObject::from_members({{"goal_ref", json::JsonValue::from_i64(goal_id)}}));
  std::vector<mem::AtomHit> hits = DZ_TRY(mem::fetch_kind(*engine_, region_, "goal_status", &filter, 1));
  if (hits.empty()) return std::nullopt;
  return std::move(hits.front());
}

Result<void, GraphError> BeliefGraph::set_goal_status(int64_t goal_id, GoalStatus status) {
  const int64_t now = mem::unix_now_micros();
  std::optional<mem::AtomHit> existing = DZ_TRY(goal_status_atom(goal_id));
  json::JsonValue payload = goal_status_payload(goal_id, status, now);
  if (existing) {
    DZ_CHECK(mem::update_atom_payload(*engine_, region_, existing->id, std::move(payload), true));
    return {};
  }
  const mem::EdgeTo edges[] = {{goal_id, EdgeKind::DerivedFrom}};
  DZ_CHECK(store_linked("goal_status", std::string(goal_status_name(status)), std::move(payload), false, edges));
  return {};
}

Result<std::optional<GoalStatus>, GraphError> BeliefGraph::get_goal_status(int64_t goal_id) {
  std::optional<mem::AtomHit> hit = DZ_TRY(goal_status_atom(goal_id));
  if (!hit) return std::nullopt;
  DZ_CHECK(payload_get_i64(hit->payload, "goal_ref", "goal_status"));
  const std::string status = DZ_TRY(payload_get_str(hit->payload, "status", "goal_status"));
  auto parsed = goal_status_from_name(status);
  if (!parsed) return fail(GraphError::malformed_payload("goal_status", "unknown status '" + status + "'"));
  return parsed;
}

Result<int64_t, GraphError> BeliefGraph::add_evidence(const Evidence& evidence, int64_t supports) {
  const mem::EdgeTo edges[] = {{supports, EdgeKind::DerivedFrom}};
  return store_linked("evidence", evidence.content, evidence_payload(evidence), false, edges);
}

Result<int64_t, GraphError> BeliefGraph::add_reflection(const Reflection& reflection, int64_t about) {
  const mem::EdgeTo edges[] = {{about, EdgeKind::DerivedFrom}};
  return store_linked("reflection", reflection.insight, reflection_payload(reflection), false, edges,
                      reflection.confidence, reflection.confidence);
}

Result<int64_t, GraphError> BeliefGraph::add_hypothesis(const Hypothesis& hypothesis, int64_t refines_goal) {
  const mem::EdgeTo edges[] = {{refines_goal, EdgeKind::Refines}};
  return store_linked("hypothesis", hypothesis.summary, hypothesis_payload(hypothesis), false, edges,
                      hypothesis.confidence, hypothesis.confidence);
}

Result<std::optional<Goal>, GraphError> BeliefGraph::get_goal(int64_t id) {
  std::optional<GoalRecord> record = DZ_TRY(get_goal_record(id));
  if (!record) return std::nullopt;
  return std::move(record->goal);
}

Result<std::optional<GoalRecord>, GraphError> BeliefGraph::get_goal_record(int64_t id) {
  if (std::optional<KnownGoal> known = known_goal(id); known && known->record) return std::move(known->record);
  const Seen before = seen_now();
  std::optional<mem::AtomHit> hit = DZ_TRY(mem::fetch_one(*engine_, region_, id));
  if (!hit) return std::nullopt;
  GoalRecord record{id, DZ_TRY(decode_goal(hit->payload)), hit->immutable};
  learn_goal(hit, record, before);
  return record;
}

Result<std::optional<Task>, GraphError> BeliefGraph::get_task(int64_t id) {
  std::optional<mem::AtomHit> hit = DZ_TRY(mem::fetch_one(*engine_, region_, id));
  if (!hit) return std::nullopt;
  return DZ_TRY(decode_task(hit->payload));
}

namespace {

Result<std::vector<std::pair<int64_t, Task>>, GraphError> decode_tasks(const std::vector<mem::AtomHit>& hits) {
  std::vector<std::pair<int64_t, Task>> out;
  out.reserve(hits.size());
  for (const auto& hit : hits) out.emplace_back(hit.id, DZ_TRY(decode_task(hit.payload)));
  return out;
}

}  // namespace

Result<std::vector<std::pair<int64_t, Task>>, GraphError> BeliefGraph::tasks() {
  return decode_tasks(DZ_TRY(read_kind_bounded("task", kTaskReadLimit)));
}

Result<TaskPlan, GraphError> BeliefGraph::task_plan() {
  const Seen before = seen_now();
  TaskPlan plan;
  plan.atoms = DZ_TRY(read_kind_bounded("task", kTaskReadLimit));
  plan.tasks = DZ_TRY(decode_tasks(plan.atoms));
  learn_tasks(plan, before);
  return plan;
}

Result<bool, GraphError> BeliefGraph::is_unblocked(const TaskPlan& plan, size_t index) {
  const auto& all = plan.tasks;
  // Ids ascend, so the statuses form a sorted table searched by id.
  auto status_of = [&](int64_t id) -> std::optional<TaskStatus> {
    auto it = std::lower_bound(all.begin(), all.end(), id, [](const auto& e, int64_t v) { return e.first < v; });
    if (it == all.end() || it->first != id) return std::nullopt;
    return it->second.status;
  };
  const auto& [id, task] = all[index];
  if (task.status != TaskStatus::Pending) return false;
  std::vector<mem::MemoryEdge> deps = DZ_TRY(collect_edges(id, std::nullopt, EdgeKind::DependsOn));
  bool unblocked =
      std::ranges::all_of(deps, [&](const mem::MemoryEdge& e) { return status_of(e.dst) == TaskStatus::Done; });
  // A planned dependency without a live edge either went (forgotten, its
  // edges with it, or expired: it blocks) or was unlinked by hand while it
  // lived (it no longer counts). Once it is gone the two look the same, so
  // a dependency unlinked and then forgotten blocks again.
  for (int64_t d : task_recorded_dependencies(plan.atoms[index].payload)) {
    if (!unblocked) break;
    const bool linked = std::ranges::any_of(deps, [&](const mem::MemoryEdge& e) { return e.dst == d; });
    if (linked || status_of(d)) continue;
    unblocked = DZ_TRY(mem::fetch_one(*engine_, region_, d)).has_value();
  }
  return unblocked;
}

Result<std::optional<size_t>, GraphError> BeliefGraph::first_unblocked(const TaskPlan& plan) {
  for (size_t i = 0; i < plan.tasks.size(); ++i) {
    if (DZ_TRY(is_unblocked(plan, i))) return i;
  }
  return std::nullopt;
}

Result<std::vector<std::pair<int64_t, Task>>, GraphError> BeliefGraph::next_unblocked_tasks() {
  const TaskPlan plan = DZ_TRY(task_plan());
  std::vector<std::pair<int64_t, Task>> out;
  for (size_t i = 0; i < plan.tasks.size(); ++i) {
    if (DZ_TRY(is_unblocked(plan, i))) out.push_back(plan.tasks[i]);
  }
  return out;
}

Result<std::vector<Evidence>, GraphError> BeliefGraph::evidence_for_goal(int64_t goal_id) {
  std::vector<std::pair<int64_t, Task>> all = DZ_TRY(tasks());
  std::vector<int64_t> refining;
  for (const auto& [task_id, task] : all) {
    std::vector<mem::MemoryEdge> refines = DZ_TRY(collect_edges(task_id, goal_id, EdgeKind::Refines));
    if (!refines.empty()) refining.push_back(task_id);
  }
  if (refining.empty()) return std::vector<Evidence>{};
  const bool limited = mem::read_limit_current(mem::ReadLimitKind::RowsRead) != nullptr ||
                       mem::read_limit_current(mem::ReadLimitKind::ReturnedItems) != nullptr ||
                       sql::innermost_read_budget() != nullptr;
  if (limited) return evidence_by_destination_walk(refining);
  // Only an evidence atom of the region counts, so the derived_from edges
  // into the refining tasks are read from those atoms' own edges, by key
  // prefix: the region's evidence decides the cost, not the edge table,
  // which every region shares and which has no index by destination. The
  // evidence ids ascend and each atom's edges come in key order, so the
  // edges are in the order one walk of the table gives.
  mem::FetchOptions options;
  options.kind = "evidence";
  options.limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  std::vector<mem::AtomHit> atoms = DZ_TRY(mem::fetch_rows(*engine_, region_, options));
  std::ranges::sort(refining);
  struct Found {
    int64_t task;
    const mem::AtomHit* atom;
  };
  std::vector<Found> found;
  for (const mem::AtomHit& atom : atoms) {
    for (const mem::MemoryEdge& e : DZ_TRY(collect_edges(atom.id, std::nullopt, EdgeKind::DerivedFrom))) {
      if (std::ranges::binary_search(refining, e.dst)) found.push_back({e.dst, &atom});
    }
  }
  // Task by task, each task's evidence in source order.
  std::ranges::stable_sort(found, {}, &Found::task);
  std::vector<Evidence> out;
  out.reserve(found.size());
  for (const Found& f : found) {
    out.push_back(Evidence{payload_opt_str(f.atom->payload, "source").value_or(""), f.atom->text});
  }
  return out;
}

// The road under read limits, whose charges follow the reads it makes: the
// derived_from edges into every refining task come from one walk of the
// edge table, then are taken task by task in the order a read per task
// gives (its source ids ascending), each source read on its own.
Result<std::vector<Evidence>, GraphError> BeliefGraph::evidence_by_destination_walk(std::span<const int64_t> refining) {
  std::vector<mem::MemoryEdge> sources = DZ_TRY(collect_edges_into(refining, EdgeKind::DerivedFrom));
  std::ranges::stable_sort(sources, {}, &mem::MemoryEdge::dst);
  std::vector<Evidence> out;
  for (const auto& e : sources) {
    std::optional<mem::AtomHit> hit = DZ_TRY(mem::fetch_one(*engine_, region_, e.src));
    if (!hit || hit->kind != "evidence") continue;
    out.push_back(Evidence{payload_opt_str(hit->payload, "source").value_or(""), std::move(hit->text)});
  }
  return out;
}

Result<std::vector<mem::AtomHit>, GraphError> BeliefGraph::recall_relevant(std::string_view query, uint64_t k,
                                                                           const mem::RecallContext& context) {
  mem::RecallQuery request = mem::RecallQuery::standard(std::string(query), k).apply_context(context);
  return DZ_TRY(mem::recall(*engine_, region_, std::move(request)));
}

// The refines edge is read by its whole key: at most one edge can match,
// and a point read costs the same however many edges the action has. The
// goal comes with the read of the edge's ends. A caller under a SQL read
// budget is charged for the statements run, so it keeps the edge page and
// the goal's own read that it was always charged for.
Result<bool, GraphError> BeliefGraph::has_provenance(int64_t action_atom, int64_t goal_ref) {
  if (sql::innermost_read_budget()) {
    std::vector<mem::MemoryEdge> refines = DZ_TRY(collect_edges(action_atom, goal_ref, EdgeKind::Refines));
    if (refines.empty()) return false;
    std::optional<mem::AtomHit> goal = DZ_TRY(mem::fetch_one(*engine_, region_, goal_ref));
    return goal.has_value() && goal->immutable;
  }
  std::optional<bool> immutable_goal =
      DZ_TRY(mem::edge_destination_immutable(*engine_, region_, action_atom, goal_ref, EdgeKind::Refines));
  return immutable_goal.value_or(false);
}

Result<bool, GraphError> BeliefGraph::has_provenance_to(int64_t action_atom, const GoalRecord& goal) {
  if (sql::innermost_read_budget()) {
    std::vector<mem::MemoryEdge> refines = DZ_TRY(collect_edges(action_atom, goal.id, EdgeKind::Refines));
    return !refines.empty() && goal.immutable;
  }
  // A refines edge found between a known task and the known goal is found
  // again while only this handle's writes land: they remove no edge and no
  // atom, and neither end expires.
  if (!reads_charged()) {
    std::lock_guard lock(known_mu_);
    const Seen now = seen_now();
    if (known_provenance_ && known_provenance_->action == action_atom && known_provenance_->goal == goal.id &&
        still_holds(known_provenance_->at, now)) {
      return goal.immutable;
    }
  }
  const Seen before = seen_now();
  std::optional<mem::MemoryEdge> refines =
      DZ_TRY(mem::fetch_edge(*engine_, region_, action_atom, goal.id, EdgeKind::Refines));
  if (refines && !reads_charged()) {
    std::lock_guard lock(known_mu_);
    const Seen now = seen_now();
    if (now == before && known_goal_ && known_goal_->id == goal.id && still_holds(known_goal_->at, now) &&
        known_task_at(action_atom, now) != nullptr) {
      known_provenance_ = KnownProvenance{action_atom, goal.id, now};
    }
  }
  return refines.has_value() && goal.immutable;
}

}  // namespace dz::ai
