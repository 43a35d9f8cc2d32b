// A step's records and the task or goal status change that ends them, in one write
// transaction: one commit where the records and the status change took one
// each. Sealing a commit's pages costs far more than the rows it holds, so an
// agent step that would commit twice in a row with nothing leaving the run
// between the two commits once.
//
// What the two writes leave is kept: the records are stored exactly as
// store_linked_batch stores them (ids, edges, the edge error that ends
// them), and the status change is the one set_task_status makes, from the
// task as the transaction reads it. A status change refused before it writes
// (the task gone, its payload unreadable, the atom immutable) leaves the
// records committed and returns its own error, as the second of two writes
// would. An encrypted region, or a thread with read limits in force (whose
// charges the separate reads make), takes the two writes one after another.
#include "ai/graph/belief_graph.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/atoms/atom_records.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/atoms/linked_insert.hpp"
#include "mem/atoms/write_frame.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/limits/read_limits.hpp"
#include "mem/recall/attachment_checks.hpp"

namespace dz::ai {

using mem::MemoryError;

// The status change inside the open transaction. A refusal is returned as
// the inner error (nothing written); a failed statement as the outer one.
Result<Result<void, GraphError>, MemoryError> BeliefGraph::set_task_status_in(sql::Connection& conn,
                                                                              const mem::RegionHandle& region,
                                                                              std::string_view name, int64_t id,
                                                                              TaskStatus status,
                                                                              const KnownTask* known) {
  using Outcome = Result<void, GraphError>;
  json::JsonValue stored;
  bool immutable = false;
  if (known != nullptr) {
    stored = *known->payload;
    immutable = known->immutable;
  } else {
    const int64_t now = mem::unix_now_micros();
    const sql::Value read[] = {sql::Value::integer(id)};
    sql::QueryResult rows = DZ_TRY(mem::query(
        conn, "SELECT payload, immutable, region_id, expires_at FROM " + region.atom_table + " WHERE id = $1", read));
    if (rows.rows.empty()) return Outcome(fail(GraphError::task_not_found(id)));
    const sql::Row& row = rows.rows.front();
    if (!mem::stored_owner_live(row[2], row[3], region.region_id, now)) {
      return Outcome(fail(GraphError::task_not_found(id)));
    }
    stored = DZ_TRY(mem::stored_payload_from_value(row[0]));
    immutable = DZ_TRY(mem::stored_bool_from_value(row[1]));
  }
  auto decoded = decode_task(stored);
  if (!decoded) return Outcome(fail(std::move(decoded).error()));
  decoded->status = status;
  json::JsonValue payload = task_payload(*decoded);
  keep_recorded_dependencies(stored, payload);
  if (immutable) return Outcome(fail(GraphError(MemoryError::atom_not_mutable(id, std::string(name)))));
  if (stored == payload) return Outcome();
  if (auto storable = mem::check_jsonb_storable(payload); !storable) {
    return Outcome(fail(GraphError(storable.error())));
  }
  std::string text = DZ_TRY(mem::payload_to_text(payload));
  const sql::Value update[] = {sql::Value::text(std::move(text)), sql::Value::integer(id),
                               sql::Value::integer(region.region_id)};
  DZ_CHECK(mem::execute_params(
      conn, "UPDATE " + region.atom_table + " SET payload = CAST($1 AS JSONB) WHERE id = $2 AND region_id = $3",
      update));
  return Outcome();
}

Result<StepStored, GraphError> BeliefGraph::store_then_set_status(std::span<const mem::LinkedInput> atoms,
                                                                  std::optional<StatusChange> change) {
  const uint64_t before = commit_generation();
  auto stored = write_then_set_status(atoms, change);
  note_own_write(before, change ? std::optional<int64_t>(change->task) : std::nullopt);
  return stored;
}

Result<StepStored, GraphError> BeliefGraph::write_then_set_status(std::span<const mem::LinkedInput> atoms,
                                                                  std::optional<StatusChange> change) {
  const std::string name = mem::ascii_lowercase(region_);
  mem::RegionHandle region = DZ_TRY(engine_->resolve_region(name));
  const bool limited = mem::read_limit_current(mem::ReadLimitKind::RowsRead) != nullptr ||
                       mem::read_limit_current(mem::ReadLimitKind::ReturnedItems) != nullptr;
  if (region.encrypted() || limited || atoms.empty()) {
    StepStored stored;
    stored.ids = DZ_TRY(store_linked_batch(atoms));
    if (change) stored.status = set_task_status(change->task, change->status);
    return stored;
  }

  core::DatabaseHandle& db = *engine_->database();
  const CancelFlag cancel = db.cancel_token();
  DZ_CHECK(mem::check_cancel(cancel));
  core::RegionPin pin = DZ_TRY(mem::check_attached(*engine_, name, region, cancel));
  mem::PreparedRun ready = mem::prepare_in_order(region, name, atoms, cancel);
  if (ready.unprepared) return fail(GraphError(std::move(*ready.unprepared)));
  std::vector<mem::PreparedAtom> prepared = std::move(ready.atoms);
  auto conn = DZ_TRY(engine_->connect());
  mem::WriteLocks locks(*engine_, false, true);
  mem::PendingAtomKeys pending(locks.guard(), atoms.size());
  mem::AtomIdReservation ids(db);
  Result<void, GraphError> status_outcome;
  auto outcome = mem::write_transaction(*conn, [&]() -> Result<std::vector<mem::LinkedAtom>, MemoryError> {
    DZ_CHECK(mem::check_cancel(cancel));
    DZ_CHECK(engine_->revalidate_region(*conn, region, name, false));
    // The writer is held: the view is the newest commit until this one.
    const std::optional<uint64_t> base = conn->committed_view_generation();
    const bool ends_live =
        (base && ends_known_live(atoms, *base)) || mem::all_linked_ends_live(*conn, db, region, name, atoms);
    std::vector<mem::LinkedAtom> stored;
    stored.reserve(atoms.size());
    ids.begin_run(static_cast<int64_t>(atoms.size()));
    for (size_t i = 0; i < atoms.size(); ++i) {
      const int64_t id = DZ_TRY(ids.run_id(*conn, static_cast<int64_t>(i)));
      stored.push_back(DZ_TRY(mem::insert_linked_at(db, *conn, region, name, id, atoms[i].atom,
                                                    std::move(prepared[i]), atoms[i].edges, pending, ends_live,
                                                    cancel)));
      if (stored.back().edge_error) break;
    }
    DZ_CHECK(ids.end_run(*conn, static_cast<int64_t>(stored.size())));
    if (stored.back().edge_error || !change) return stored;
    const std::optional<KnownTask> known = base ? known_task(change->task, *base) : std::nullopt;
    status_outcome =
        DZ_TRY(set_task_status_in(*conn, region, name, change->task, change->status, known ? &*known : nullptr));
    return stored;
  });
  if (outcome) ids.committed();
  outcome = mem::settle_pending_atom_keys(std::move(outcome), pending);
  if (outcome) mem::raise_max_atom_id(region, outcome->back().id);
  locks.release();
  if (!outcome) {
    mem::drop_stale_attachment(*engine_, name, region.region_id, outcome.error());
    return fail(GraphError(std::move(outcome).error()));
  }
  StepStored stored;
  stored.ids.reserve(outcome->size());
  for (mem::LinkedAtom& atom : *outcome) {
    if (atom.edge_error) return fail(GraphError(std::move(*atom.edge_error)));
    stored.ids.push_back(atom.id);
  }
  stored.status = std::move(status_outcome);
  return stored;
}

Result<StepStored, GraphError> BeliefGraph::record_observation_then_set_status(std::span<const Evidence> evidence,
                                                                               const CoInstantiationCheck& check,
                                                                               int64_t action_atom,
                                                                               TaskStatus status,
                                                                               const AnchorsRead* anchors) {
  DZ_CHECK(check_anchors(check.goal_ref, check.self_model_ref, anchors));

  std::lock_guard lock(chain_mu_);
  CoInstantiationCheck stamped = DZ_TRY(stamp_check(check));
  const std::vector<mem::LinkedInput> atoms = observation_atoms(evidence, stamped, action_atom);
  StepStored stored = DZ_TRY(store_then_set_status(atoms, StatusChange{action_atom, status}));
  note_chain_head(stored.ids.back(), std::move(stamped.this_hash));
  return stored;
}

Result<void, GraphError> BeliefGraph::record_check_then_set_goal_status(const CoInstantiationCheck& check,
                                                                       int64_t action_atom, GoalStatus status) {
  DZ_CHECK(check_anchors(check.goal_ref, check.self_model_ref));
  const bool limited = mem::read_limit_current(mem::ReadLimitKind::RowsRead) != nullptr ||
                       mem::read_limit_current(mem::ReadLimitKind::ReturnedItems) != nullptr;
  // The status read goes first: the check's write adds no status record.
  if (limited || DZ_TRY(goal_status_atom(check.goal_ref))) {
    DZ_TRY(record_check(check, action_atom));
    return set_goal_status(check.goal_ref, status);
  }
  std::lock_guard lock(chain_mu_);
  CoInstantiationCheck stamped = DZ_TRY(stamp_check(check));
  std::vector<mem::LinkedInput> atoms = observation_atoms({}, stamped, action_atom);
  atoms.push_back({graph_atom("goal_status", std::string(goal_status_name(status)),
                              goal_status_payload(check.goal_ref, status, mem::unix_now_micros()), false),
                   {{check.goal_ref, mem::EdgeKind::DerivedFrom}}});
  // An edge refused from the audit atom stores nothing after it, as a
  // failing check ends the two calls before the status; a status atom that
  // cannot be prepared leaves the check stored, as its own write would.
  mem::LinkedPrefix written = DZ_TRY(mem::remember_linked_prefix(*engine_, region_, atoms));
  const mem::LinkedAtom& audit = written.stored.front();
  if (audit.edge_error) return fail(GraphError(*audit.edge_error));
  note_chain_head(audit.id, std::move(stamped.this_hash));
  if (written.unprepared) return fail(GraphError(std::move(*written.unprepared)));
  if (written.stored.back().edge_error) return fail(GraphError(std::move(*written.stored.back().edge_error)));
  return {};
}

Result<StepStored, GraphError> BeliefGraph::record_llm_call_then_set_status(
    std::string_view request_hash, std::string_view model_id, const json::JsonValue& response,
    std::optional<double> cost_usd, const json::JsonValue* prompt, int64_t task, TaskStatus status) {
  const mem::LinkedInput trace[] = {{trace_atom(request_hash, model_id, response, cost_usd, prompt), {}}};
  return store_then_set_status(trace, StatusChange{task, status});
}

}  // namespace dz::ai
