// A plan's records (the goal, the self-model naming it, each task with its
// dependency edges and its goal edge) in one write transaction: one commit
// where the separate writes took one each. Nothing leaves the run between
// them. The self-model's and the tasks' payloads name ids handed out earlier
// in the same transaction, so every id is reserved just before its atom is
// written, as each separate write reserves its own, and the payload is
// written out then; the embedding, which may call out, is done for every
// atom before the write lock is taken.
//
// What the separate writes leave is kept: the same atoms under the same ids,
// the same edges, the same id counter, and the records before a refusal
// stored with it returned. Every edge end is an atom written earlier in the
// same transaction, so it is live without a read. An encrypted region, a
// thread with read limits in force (whose charges the separate reads make)
// and a region that holds a self-model already (the goal is stored and the
// self-model refused) take the separate writes.
#include "ai/graph/belief_graph.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/atoms/linked_insert.hpp"
#include "mem/atoms/write_frame.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/limits/read_limits.hpp"
#include "mem/recall/attachment_checks.hpp"

namespace dz::ai {
namespace {

// The planned atoms as written: what the transaction stored, and the error
// that ended it after some records (an edge refused, or an atom whose
// preparation failed and that the separate writes would have met there).
struct PlanWrite {
  std::vector<int64_t> ids;  // goal, self-model, tasks, as far as stored
  bool last_edge_refused = false;  // the last atom is stored, its id not returned
  std::optional<mem::MemoryError> stopped;
};

// The payload written out under ids known only now, checked as the
// preparation checks it.
Result<void, mem::MemoryError> set_payload(mem::PreparedAtom& prepared, const json::JsonValue& payload) {
  DZ_CHECK(mem::check_jsonb_storable(payload));
  prepared.payload_json = DZ_TRY(mem::payload_to_text(payload));
  return {};
}

}  // namespace

Result<PlanStored, GraphError> BeliefGraph::store_plan_apart(const Goal& goal, const SelfModel& self_model,
                                                             std::span<const PlannedTask> tasks) {
  PlanStored stored;
  stored.goal = DZ_TRY(add_goal(goal));
  SelfModel named = self_model;
  named.goal_ref = stored.goal;
  auto self = set_self_model(named);
  if (!self) {
    stored.stopped = fail(std::move(self).error());
    return stored;
  }
  stored.self_model = *self;
  for (const PlannedTask& planned : tasks) {
    std::vector<int64_t> deps;
    deps.reserve(planned.deps.size());
    for (size_t index : planned.deps) deps.push_back(stored.tasks[index]);
    auto added = add_task(planned.task, deps, stored.goal);
    if (!added) {
      stored.stopped = fail(std::move(added).error());
      return stored;
    }
    stored.tasks.push_back(*added);
  }
  return stored;
}

Result<PlanStored, GraphError> BeliefGraph::store_plan(const Goal& goal, const SelfModel& self_model,
                                                       std::span<const PlannedTask> tasks) {
  const std::string name = mem::ascii_lowercase(region_);
  mem::RegionHandle region = DZ_TRY(engine_->resolve_region(name));
  const bool limited = mem::read_limit_current(mem::ReadLimitKind::RowsRead) != nullptr ||
                       mem::read_limit_current(mem::ReadLimitKind::ReturnedItems) != nullptr;
  if (region.encrypted() || limited) return store_plan_apart(goal, self_model, tasks);

  std::unique_lock write(self_model_write_mu_);
  if (DZ_TRY(mem::fetch_last(*engine_, region_, "self_model"))) {
    write.unlock();
    return store_plan_apart(goal, self_model, tasks);
  }

  // The atoms with their payloads as far as known before the ids; each is
  // prepared (validated, embedded) in write order, up to the first failure.
  std::vector<mem::AtomInput> atoms;
  atoms.reserve(tasks.size() + 2);
  atoms.push_back(graph_atom("goal", goal.prompt, goal_payload(goal), true));
  atoms.push_back(graph_atom("self_model", self_model.identity, self_model_payload(self_model), true));
  for (const PlannedTask& planned : tasks) {
    atoms.push_back(graph_atom("task", planned.task.description, task_payload(planned.task), false));
  }
  core::DatabaseHandle& db = *engine_->database();
  const CancelFlag cancel = db.cancel_token();
  DZ_CHECK(mem::check_cancel(cancel));
  core::RegionPin pin = DZ_TRY(mem::check_attached(*engine_, name, region, cancel));
  mem::PreparedRun ready = mem::prepare_in_order(region, name, atoms, cancel);
  std::vector<mem::PreparedAtom> prepared = std::move(ready.atoms);
  std::optional<mem::MemoryError> unprepared = std::move(ready.unprepared);
  // The goal itself failing stores nothing, as add_goal would.
  if (prepared.empty()) return fail(GraphError(std::move(*unprepared)));

  auto conn = DZ_TRY(engine_->connect());
  mem::WriteLocks locks(*engine_, false, true);
  mem::PendingAtomKeys pending(locks.guard(), prepared.size());
  mem::AtomIdReservation ids(db);
  auto outcome = mem::write_transaction(*conn, [&]() -> Result<PlanWrite, mem::MemoryError> {
    DZ_CHECK(mem::check_cancel(cancel));
    DZ_CHECK(engine_->revalidate_region(*conn, region, name, false));
    PlanWrite out;
    out.ids.reserve(prepared.size());
    ids.begin_run(static_cast<int64_t>(prepared.size()));
    for (size_t i = 0; i < prepared.size(); ++i) {
      const int64_t id = DZ_TRY(ids.run_id(*conn, static_cast<int64_t>(i)));
      std::vector<mem::EdgeTo> edges;
      if (i == 1) {
        SelfModel named = self_model;
        named.goal_ref = out.ids[0];
        DZ_CHECK(set_payload(prepared[i], self_model_payload(named)));
      } else if (i >= 2) {
        const PlannedTask& planned = tasks[i - 2];
        std::vector<int64_t> deps;
        deps.reserve(planned.deps.size());
        for (size_t index : planned.deps) deps.push_back(out.ids[2 + index]);
        DZ_CHECK(set_payload(prepared[i], new_task_payload(planned.task, deps)));
        edges.reserve(deps.size() + 1);
        for (int64_t dep : deps) edges.push_back({dep, mem::EdgeKind::DependsOn});
        edges.push_back({out.ids[0], mem::EdgeKind::Refines});
      }
      mem::LinkedAtom stored = DZ_TRY(mem::insert_linked_at(db, *conn, region, name, id, atoms[i],
                                                            std::move(prepared[i]), edges, pending, true, cancel));
      out.ids.push_back(id);
      if (stored.edge_error) {
        out.last_edge_refused = true;
        out.stopped = std::move(stored.edge_error);
        break;
      }
    }
    DZ_CHECK(ids.end_run(*conn, static_cast<int64_t>(out.ids.size())));
    if (!out.last_edge_refused) out.stopped = std::move(unprepared);
    return out;
  });
  if (outcome) ids.committed();
  outcome = mem::settle_pending_atom_keys(std::move(outcome), pending);
  if (outcome) mem::raise_max_atom_id(region, outcome->ids.back());
  locks.release();
  if (!outcome) {
    mem::drop_stale_attachment(*engine_, name, region.region_id, outcome.error());
    return fail(GraphError(std::move(outcome).error()));
  }
  if (outcome->last_edge_refused) outcome->ids.pop_back();
  PlanStored stored;
  stored.goal = outcome->ids[0];
  if (outcome->ids.size() > 1) {
    stored.self_model = outcome->ids[1];
    cache_self_model_head(outcome->ids[1]);
  }
  if (outcome->ids.size() > 2) stored.tasks.assign(outcome->ids.begin() + 2, outcome->ids.end());
  if (outcome->stopped) stored.stopped = fail(GraphError(std::move(*outcome->stopped)));
  return stored;
}

}  // namespace dz::ai
