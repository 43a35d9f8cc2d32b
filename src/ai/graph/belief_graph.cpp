// The handle and the engine calls every graph operation shares.
#include "ai/graph/belief_graph.hpp"

#include <algorithm>

#include "core/database.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/limits/read_limits.hpp"
#include "sql/connection/read_budget.hpp"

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
  atom.agent_record = true;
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
  return DZ_TRY(mem::remember_linked(*engine_, region_, atom, edges));
}

Result<std::vector<int64_t>, GraphError> BeliefGraph::store_linked_batch(std::span<const mem::LinkedInput> atoms) {
  const uint64_t before = commit_generation();
  auto written = mem::remember_linked_batch(*engine_, region_, atoms);
  note_own_write(before);
  std::vector<mem::LinkedAtom> stored = DZ_TRY(std::move(written));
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

namespace {

// The anchors' faults in check_anchors' order: the goal first.
Result<void, GraphError> judge_anchors(int64_t goal_ref, bool goal_live, bool goal_immutable, int64_t self_model_ref,
                                       bool self_model_live, bool self_model_immutable) {
  if (!goal_live) return fail(GraphError::goal_not_found(goal_ref));
  if (!goal_immutable) return fail(GraphError::goal_mutable(goal_ref));
  if (!self_model_live) return fail(GraphError::self_model_not_found(self_model_ref));
  if (!self_model_immutable) return fail(GraphError::self_model_mutable(self_model_ref));
  return {};
}

}  // namespace

// Both anchors in one engine read, one atom read once when they are the same.
Result<std::vector<std::optional<mem::AtomHit>>, GraphError> BeliefGraph::fetch_anchors(int64_t goal_ref,
                                                                                      int64_t self_model_ref) {
  if (goal_ref == self_model_ref) {
    std::optional<mem::AtomHit> hit = DZ_TRY(mem::fetch_one(*engine_, region_, goal_ref));
    return std::vector<std::optional<mem::AtomHit>>{hit, hit};
  }
  const int64_t ids[] = {goal_ref, self_model_ref};
  return DZ_TRY(mem::fetch_by_ids(*engine_, region_, ids));
}

uint64_t BeliefGraph::commit_generation() const { return engine_->database()->manager().generation(); }

void BeliefGraph::note_own_write(uint64_t before, std::optional<int64_t> rewritten_task) {
  std::lock_guard lock(known_mu_);
  if (rewritten_task && known_tasks_) {
    for (KnownTask& task : known_tasks_->tasks) {
      if (task.id == *rewritten_task) task.payload.reset();
    }
  }
  const uint64_t after = commit_generation();
  if (after == before) return;
  if (after != before + 1) {
    own_commits_.reset();
  } else if (own_commits_ && own_commits_->through == before) {
    own_commits_->through = after;
  } else {
    own_commits_ = OwnCommits{before, after};
  }
}

BeliefGraph::Seen BeliefGraph::seen_now() const {
  const core::DatabaseHandle& db = *engine_->database();
  return Seen{commit_generation(), db.erasure_epoch()};
}

bool BeliefGraph::still_holds(const Seen& at, const Seen& now) const {
  if (now.epoch != at.epoch) return false;
  if (now.generation == at.generation) return true;
  return own_commits_ && own_commits_->since <= at.generation && at.generation <= own_commits_->through &&
         now.generation == own_commits_->through;
}

std::optional<BeliefGraph::KnownGoal> BeliefGraph::known_goal(int64_t id) {
  if (reads_charged()) return std::nullopt;
  std::lock_guard lock(known_mu_);
  if (!known_goal_ || known_goal_->id != id || !still_holds(known_goal_->at, seen_now())) return std::nullopt;
  return known_goal_;
}

bool BeliefGraph::known_self_model(int64_t id) {
  if (reads_charged()) return false;
  std::lock_guard lock(known_mu_);
  return known_self_model_ && known_self_model_->id == id && still_holds(known_self_model_->at, seen_now());
}

void BeliefGraph::learn_goal(const std::optional<mem::AtomHit>& hit, std::optional<GoalRecord> record,
                             const Seen& before) {
  if (!hit || !hit->immutable || hit->expires_at || reads_charged()) return;
  std::lock_guard lock(known_mu_);
  if (seen_now() != before) return;
  // A record already known of the same goal is kept over a read that did
  // not decode one.
  if (!record && known_goal_ && known_goal_->id == hit->id && known_goal_->record &&
      still_holds(known_goal_->at, before)) {
    return;
  }
  known_goal_ = KnownGoal{hit->id, std::move(record), before};
}

void BeliefGraph::learn_self_model(const std::optional<mem::AtomHit>& hit, const Seen& before) {
  if (!hit || !hit->immutable || hit->expires_at || reads_charged()) return;
  std::lock_guard lock(known_mu_);
  if (seen_now() == before) known_self_model_ = KnownSelfModel{hit->id, before};
}

void BeliefGraph::learn_tasks(const TaskPlan& plan, const Seen& before) {
  if (reads_charged()) return;
  KnownTasks known{{}, before};
  known.tasks.reserve(plan.atoms.size());
  bool pending_seen = false;
  for (size_t i = 0; i < plan.atoms.size(); ++i) {
    const mem::AtomHit& hit = plan.atoms[i];
    if (hit.expires_at) continue;
    known.tasks.push_back({hit.id, std::nullopt, hit.immutable});
    const TaskStatus status = plan.tasks[i].second.status;
    if (status == TaskStatus::InProgress || (status == TaskStatus::Pending && !pending_seen)) {
      known.tasks.back().payload = hit.payload;
    }
    pending_seen = pending_seen || status == TaskStatus::Pending;
  }
  std::lock_guard lock(known_mu_);
  if (seen_now() == before) known_tasks_ = std::move(known);
}

const BeliefGraph::KnownTask* BeliefGraph::known_task_at(int64_t id, const Seen& now) const {
  if (!known_tasks_ || !still_holds(known_tasks_->at, now)) return nullptr;
  const auto& tasks = known_tasks_->tasks;
  auto it = std::lower_bound(tasks.begin(), tasks.end(), id, [](const KnownTask& t, int64_t v) { return t.id < v; });
  return it != tasks.end() && it->id == id ? &*it : nullptr;
}

bool BeliefGraph::ends_known_live(std::span<const mem::LinkedInput> atoms, uint64_t generation) {
  if (reads_charged()) return false;
  std::lock_guard lock(known_mu_);
  const Seen now = seen_now();
  if (now.generation != generation) return false;
  const bool goal_known = known_goal_ && still_holds(known_goal_->at, now);
  bool any = false;
  for (const mem::LinkedInput& input : atoms) {
    for (const mem::EdgeTo& edge : input.edges) {
      if (!(goal_known && edge.dst == known_goal_->id) && known_task_at(edge.dst, now) == nullptr) return false;
      any = true;
    }
  }
  return any;
}

std::optional<BeliefGraph::KnownTask> BeliefGraph::known_task(int64_t id, uint64_t generation) {
  if (reads_charged()) return std::nullopt;
  std::lock_guard lock(known_mu_);
  const Seen now = seen_now();
  if (now.generation != generation) return std::nullopt;
  const KnownTask* task = known_task_at(id, now);
  if (task == nullptr || !task->payload) return std::nullopt;
  return *task;
}

Result<void, GraphError> BeliefGraph::check_anchors(int64_t goal_ref, int64_t self_model_ref,
                                                    const AnchorsRead* anchors) {
  if (anchors != nullptr) {
    return judge_anchors(goal_ref, anchors->goal.has_value(), anchors->goal && anchors->goal->immutable,
                         self_model_ref, anchors->self_model_live, anchors->self_model_immutable);
  }
  if (known_goal(goal_ref) && known_self_model(self_model_ref)) return {};
  const Seen before = seen_now();
  const std::vector<std::optional<mem::AtomHit>> hits = DZ_TRY(fetch_anchors(goal_ref, self_model_ref));
  DZ_CHECK(judge_anchors(goal_ref, hits[0].has_value(), hits[0] && hits[0]->immutable, self_model_ref,
                         hits[1].has_value(), hits[1] && hits[1]->immutable));
  learn_goal(hits[0], std::nullopt, before);
  learn_self_model(hits[1], before);
  return {};
}

bool BeliefGraph::reads_charged() {
  return mem::read_limit_current(mem::ReadLimitKind::RowsRead) != nullptr ||
         mem::read_limit_current(mem::ReadLimitKind::ReturnedItems) != nullptr ||
         sql::innermost_read_budget() != nullptr;
}

Result<AnchorsRead, GraphError> BeliefGraph::read_anchors(int64_t goal_ref, int64_t self_model_ref) {
  AnchorsRead read;
  if (std::optional<KnownGoal> goal = known_goal(goal_ref); goal && goal->record && known_self_model(self_model_ref)) {
    read.goal = std::move(goal->record);
    read.self_model_live = read.self_model_immutable = true;
    return read;
  }
  const Seen before = seen_now();
  std::vector<std::optional<mem::AtomHit>> hits = DZ_TRY(fetch_anchors(goal_ref, self_model_ref));
  read.self_model_live = hits[1].has_value();
  read.self_model_immutable = hits[1] && hits[1]->immutable;
  if (hits[0]) read.goal = GoalRecord{goal_ref, DZ_TRY(decode_goal(hits[0]->payload)), hits[0]->immutable};
  learn_goal(hits[0], read.goal, before);
  learn_self_model(hits[1], before);
  return read;
}

}  // namespace dz::ai
