// The belief-and-goal graph of an agent over one memory region: goals, the
// task plan, hypotheses, evidence, reflections, goal status, the write-once
// self-model chain, the hash-chained audit of co-instantiation checks,
// discovery candidates, verified artifacts and recorded LLM calls. It owns no
// storage: every record is an atom of the region and every relation a typed
// edge, both kept by the memory engine. An add that writes an atom with its
// edges is one engine write (one commit), all or nothing: when an edge
// fails, nothing of the record is stored.
//
// Threads: a handle may be used from several threads. Engine calls serialise
// in the engine. The handle's two caches (newest audit record, self-model
// head) have their own mutexes; nothing locks across handles, so two handles
// appending to one audit chain at once can both link to the same predecessor,
// which `verify_chain` then reports.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/graph/graph_error.hpp"
#include "ai/graph/graph_records.hpp"
#include "ai/graph/trace_eviction.hpp"
#include "base/result.hpp"
#include "json/json_value.hpp"
#include "mem/atoms/atom_records.hpp"
#include "mem/atoms/edge_kind.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/maint/eviction.hpp"
#include "mem/recall/recall_query.hpp"

namespace dz::mem {
struct AtomInput;
struct EdgeQuery;
struct LinkedInput;
}  // namespace dz::mem

namespace dz::sql {
class Connection;
}  // namespace dz::sql

namespace dz::ai {

// Reads of a whole kind stop here (the engine is asked for one more, to see
// an overflow).
inline constexpr uint64_t kTaskReadLimit = 10'000;
inline constexpr uint64_t kAuditReadLimit = 1'000'000;
inline constexpr uint64_t kTraceReadLimit = 1'000'000;
// Capped without an error.
inline constexpr uint64_t kScoredReadLimit = 1'000'000;
inline constexpr uint64_t kSelfModelReadLimit = 4'096;
inline constexpr uint64_t kEdgePageSize = 1'024;

// The live tasks from one read, in ascending id order, with the atoms they
// were decoded from (whose payloads record the planned dependencies).
struct TaskPlan {
  std::vector<mem::AtomHit> atoms;
  std::vector<std::pair<int64_t, Task>> tasks;  // tasks[i] decoded from atoms[i]
};

// What a step's records and its task status change left: the records' ids,
// and the status change's own outcome (tried only once every record stored).
struct StepStored {
  std::vector<int64_t> ids;
  Result<void, GraphError> status;
};

// One task of a plan: the task and the plan positions of the earlier tasks
// it depends on, in order (repeats kept).
struct PlannedTask {
  Task task;
  std::vector<size_t> deps;
};

// What storing a plan left: the goal's id, the self-model's and the tasks'
// ids as far as they were stored, and the error that stopped it (every
// record before it stays stored).
struct PlanStored {
  int64_t goal = 0;
  std::optional<int64_t> self_model;
  std::vector<int64_t> tasks;
  Result<void, GraphError> stopped;
};

// A goal as read, with the atom's id and whether it is immutable.
struct GoalRecord {
  int64_t id = 0;
  Goal goal;
  bool immutable = false;
};

// A check's two anchors as one read found them: the goal's record when it is
// live, and whether the self-model is live and immutable.
struct AnchorsRead {
  std::optional<GoalRecord> goal;
  bool self_model_live = false;
  bool self_model_immutable = false;
};

class BeliefGraph {
 public:
  // Reads and writes nothing: a missing region shows on the first call. The
  // region name is passed to the engine unchanged.
  BeliefGraph(std::string region, std::shared_ptr<mem::MemoryEngine> engine);
  BeliefGraph(const BeliefGraph&) = delete;
  BeliefGraph& operator=(const BeliefGraph&) = delete;

  const std::string& region() const { return region_; }
  const std::shared_ptr<mem::MemoryEngine>& engine() const { return engine_; }

  // ---- goals, tasks, evidence ----
  Result<int64_t, GraphError> add_goal(const Goal& goal);
  // Depends_on edges to each dependency in order, then a refines edge to the
  // goal. The payload records the dependencies too (see new_task_payload).
  Result<int64_t, GraphError> add_task(const Task& task, std::span<const int64_t> deps, int64_t goal_id);
  // add_goal, set_self_model naming the new goal, then add_task per planned
  // task (its dependencies the ids of the tasks at its positions, and the
  // goal), in one transaction where the region allows it: what the calls one
  // after another leave, a failing goal returned as the error and any later
  // refusal as `stopped`, with the records before it stored. Requires: each
  // task's dependencies name earlier positions only.
  Result<PlanStored, GraphError> store_plan(const Goal& goal, const SelfModel& self_model,
                                            std::span<const PlannedTask> tasks);
  // Replaces the payload of any live mutable atom; its text and its recorded
  // dependencies stay.
  Result<void, GraphError> update_task(int64_t id, const Task& task);
  Result<void, GraphError> set_task_status(int64_t id, TaskStatus status);
  // Status failed, one more attempt (saturating), the error kept.
  Result<void, GraphError> record_task_failure(int64_t id, std::string_view error);
  // Rewrites the goal's oldest status record, or stores one linked to the goal.
  Result<void, GraphError> set_goal_status(int64_t goal_id, GoalStatus status);
  Result<std::optional<GoalStatus>, GraphError> get_goal_status(int64_t goal_id);
  Result<int64_t, GraphError> add_evidence(const Evidence& evidence, int64_t supports);
  Result<int64_t, GraphError> add_reflection(const Reflection& reflection, int64_t about);
  // A mutable hypothesis atom with a refines edge to the goal.
  Result<int64_t, GraphError> add_hypothesis(const Hypothesis& hypothesis, int64_t refines_goal);

  // None when no live atom has the id; the atom's kind is not examined.
  Result<std::optional<Goal>, GraphError> get_goal(int64_t id);
  Result<std::optional<Task>, GraphError> get_task(int64_t id);
  // get_goal keeping the atom's id and immutability.
  Result<std::optional<GoalRecord>, GraphError> get_goal_record(int64_t id);
  // get_goal_record of the goal and the self-model's state, in the one read
  // record_check makes of both anchors: a caller that judges a step by the
  // goal and records its check right after (nothing leaving the run between
  // the two) hands the read over instead of having the anchors read again.
  Result<AnchorsRead, GraphError> read_anchors(int64_t goal_ref, int64_t self_model_ref);
  // Whether this thread's reads are charged (a read limit or a SQL read
  // budget open): such a caller makes each read its calls always made.
  static bool reads_charged();
  // Every live task in ascending id order; more than 10000 is an error.
  Result<std::vector<std::pair<int64_t, Task>>, GraphError> tasks();
  // Pending tasks whose every depends_on destination is a live task that is
  // done, in ascending id order. A recorded dependency that went (forgotten
  // or expired) blocks although its edge is gone or no longer seen.
  Result<std::vector<std::pair<int64_t, Task>>, GraphError> next_unblocked_tasks();
  // The live tasks in one read (as tasks()), for callers that want both
  // the whole plan and its first unblocked task.
  Result<TaskPlan, GraphError> task_plan();
  // The index in `plan` of the first task next_unblocked_tasks would list,
  // reading the dependencies of the pending tasks before it only.
  Result<std::optional<size_t>, GraphError> first_unblocked(const TaskPlan& plan);
  // Evidence attached (derived_from) to the tasks that refine the goal.
  Result<std::vector<Evidence>, GraphError> evidence_for_goal(int64_t goal_id);
  // The engine's recall in the graph's region, the context's kinds, weights,
  // expansion, as-of time and filter over the standard request.
  Result<std::vector<mem::AtomHit>, GraphError> recall_relevant(std::string_view query, uint64_t k,
                                                                const mem::RecallContext& context);
  // A direct refines edge from the action to a live immutable goal.
  Result<bool, GraphError> has_provenance(int64_t action_atom, int64_t goal_ref);
  // The same for a goal already read (live when read).
  Result<bool, GraphError> has_provenance_to(int64_t action_atom, const GoalRecord& goal);
  // Every live matching edge, read in pages, in engine order.
  Result<std::vector<mem::MemoryEdge>, GraphError> collect_edges(std::optional<int64_t> source,
                                                                 std::optional<int64_t> destination,
                                                                 mem::EdgeKind kind);

  // ---- self-model chain ----
  // Write-once: fails when any live self-model exists.
  Result<int64_t, GraphError> set_self_model(const SelfModel& self_model);
  // A new version with a supersedes edge to the head; a head already
  // superseded is refused (no branching).
  Result<int64_t, GraphError> supersede_self_model(const SelfModel& self_model);
  // The head id, cached after the first lookup; none without a self-model.
  Result<std::optional<int64_t>, GraphError> current_self_model();
  // The head read back; none when there is none or it is no longer live.
  Result<std::optional<SelfModel>, GraphError> current_self_model_record();
  // The single head of the chain, none without a self-model;
  // SelfModelChainCorrupt for no head or several.
  Result<std::optional<int64_t>, GraphError> verify_self_model_chain();

  // ---- audit chain ----
  // Appends the check, stamped and hash-linked to the region's newest audit
  // record, with derived_from to the action and refines to the goal. Both
  // anchors must be live immutable atoms. Only the newest record's stored
  // this_hash is read, so a newest record edited into no check does not
  // stop the chain (verify_chain reports it).
  Result<int64_t, GraphError> record_check(const CoInstantiationCheck& check, int64_t action_atom);
  // Stores each evidence item derived_from the action, then records the
  // check as record_check does, all in one transaction; the audit atom's
  // id. The anchors are checked before anything is stored (judged from
  // `anchors` when given: read_anchors of the check's two anchors); an edge
  // that cannot be made stores nothing after its atom and returns its error.
  Result<int64_t, GraphError> record_observation(std::span<const Evidence> evidence, const CoInstantiationCheck& check,
                                                 int64_t action_atom, const AnchorsRead* anchors = nullptr);
  // record_observation, then set_task_status of the action atom, in one
  // transaction; a status change refused leaves the observation stored.
  Result<StepStored, GraphError> record_observation_then_set_status(std::span<const Evidence> evidence,
                                                                    const CoInstantiationCheck& check,
                                                                    int64_t action_atom, TaskStatus status,
                                                                    const AnchorsRead* anchors = nullptr);
  // record_check, then set_goal_status of the check's goal, in one
  // transaction when the goal has no status record yet (the status atom is
  // then new, linked to the goal): what the two calls one after another
  // leave, a failing check returned before any status is written.
  Result<void, GraphError> record_check_then_set_goal_status(const CoInstantiationCheck& check, int64_t action_atom,
                                                             GoalStatus status);
  // Tampering and anchor problems come back as breaches, never as errors: a
  // record whose payload no longer decodes as a check is a breach with the
  // decoding failure's text (in place of its hash breach), its links still
  // judged by the hashes it holds. Only engine errors and too many records
  // fail it.
  Result<ChainReport, GraphError> verify_chain();
  Result<std::vector<CoInstantiationCheck>, GraphError> export_audit_trail();

  // ---- candidates, verified artifacts, traces ----
  Result<int64_t, GraphError> add_candidate(std::string_view artifact, double score);
  // An immutable copy of a live atom's text, linked derived_from to it.
  Result<int64_t, GraphError> add_verified_artifact(int64_t candidate_atom, VerifiedKind kind,
                                                    std::string_view checker_id, std::string_view checker_version,
                                                    double score);
  // None for an atom that is gone or not a verified artifact.
  Result<std::optional<VerifiedArtifact>, GraphError> export_verified_artifact(int64_t atom);
  // The k best payload scores over the kinds, highest first, ties in read
  // order (kinds as given, then ascending id); -0.0 after 0.0.
  Result<std::vector<ScoredEntry>, GraphError> top_scored(std::span<const std::string> kinds, uint64_t k);
  Result<int64_t, GraphError> record_llm_call(std::string_view request_hash, std::string_view model_id,
                                              const json::JsonValue& response, std::optional<double> cost_usd,
                                              const json::JsonValue* prompt);
  // record_llm_call, then set_task_status, in one transaction; a status
  // change refused leaves the trace stored.
  Result<StepStored, GraphError> record_llm_call_then_set_status(std::string_view request_hash,
                                                                 std::string_view model_id,
                                                                 const json::JsonValue& response,
                                                                 std::optional<double> cost_usd,
                                                                 const json::JsonValue* prompt, int64_t task,
                                                                 TaskStatus status);
  // (request hash, response) of every live trace holding a response, in id
  // order.
  Result<std::vector<std::pair<std::string, json::JsonValue>>, GraphError> load_llm_traces();
  // The model id of the newest trace.
  Result<std::optional<std::string>, GraphError> llm_model_id();

  // ---- eviction ----
  // Forgets the "llm_trace" atoms the policy selects (immutable or not) and
  // returns how many went; nothing else is touched. A tripped cancellation
  // token stops it before anything is forgotten; with nothing selected it
  // returns 0 even then.
  Result<uint64_t, GraphError> evict_traces(const TraceEvictionPolicy& policy);
  // The engine's eviction over the region, returning how many atoms went.
  // Unless forced, a purge is refused while the region holds an audit
  // record, a self-model or a verified artifact; every other policy spares
  // immutable atoms in the engine already, so needs no guard.
  Result<uint64_t, GraphError> evict_guarded(const mem::EvictionPolicy& policy, bool force);

 private:
  // The commits (since, through] were all this handle's writes, each the
  // only commit between the generations read around it. Such a write adds
  // atoms and edges, rewrites a task's status or stores a trace: it removes
  // no goal or self-model atom and makes no atom mutable, so what a read
  // found of live, immutable, never expiring atoms at a commit in
  // [since, through] holds while the database stays at `through`.
  struct OwnCommits {
    uint64_t since = 0;
    uint64_t through = 0;
  };
  // A goal's record and a self-model found live, immutable and never
  // expiring at commit `at`.
  // The database as a read sees it: its commit and its key stores'
  // erasure epoch (an erasure of keys, which makes sealed atoms unreadable,
  // is no commit).
  struct Seen {
    uint64_t generation = 0;
    uint64_t epoch = 0;
    bool operator==(const Seen&) const = default;
  };
  // The record is kept when the read decoded it (check_anchors does not).
  struct KnownGoal {
    int64_t id = 0;
    std::optional<GoalRecord> record;
    Seen at;
  };
  struct KnownSelfModel {
    int64_t id = 0;
    Seen at;
  };
  // A task a plan read found live and never expiring, with its stored
  // payload while no status change of this handle may have rewritten it.
  struct KnownTask {
    int64_t id = 0;
    std::optional<json::JsonValue> payload;
    bool immutable = false;
  };
  // The tasks of the last plan read at `at`, in ascending id order.
  struct KnownTasks {
    std::vector<KnownTask> tasks;
    Seen at;
  };
  // The refines edge from `action` to `goal` found with both ends live and
  // never expiring at `at`: this handle's writes remove no edge and no atom.
  struct KnownProvenance {
    int64_t action = 0;
    int64_t goal = 0;
    Seen at;
  };

  // collect_edges with a set of destinations and no source filter: every
  // live matching edge, in engine order, charged as its pages would be.
  Result<std::vector<mem::MemoryEdge>, GraphError> collect_edges_into(std::span<const int64_t> destinations,
                                                                      mem::EdgeKind kind);
  // evidence_for_goal under read limits: the evidence reached from one walk
  // of the edge table by destination.
  Result<std::vector<Evidence>, GraphError> evidence_by_destination_walk(std::span<const int64_t> refining);
  // Every live edge `filters` selects, page by page.
  Result<std::vector<mem::MemoryEdge>, GraphError> collect_matching_edges(mem::EdgeQuery filters);
  // Stores one atom with the graph's defaults for everything not given.
  Result<int64_t, GraphError> store(std::string kind, std::string text, json::JsonValue payload, bool immutable,
                                    float importance = 0.0f, float confidence = 1.0f);
  // The same with edges from the new atom, all in one transaction and all or
  // nothing: an edge that cannot be made (a dependency, goal or supported
  // atom that is not live) returns its error and nothing is stored, so a
  // failed add leaves no record behind.
  Result<int64_t, GraphError> store_linked(std::string kind, std::string text, json::JsonValue payload, bool immutable,
                                           std::span<const mem::EdgeTo> edges, float importance = 0.0f,
                                           float confidence = 1.0f);
  // An atom with the graph's defaults for everything not given.
  static mem::AtomInput graph_atom(std::string kind, std::string text, json::JsonValue payload, bool immutable,
                                   float importance = 0.0f, float confidence = 1.0f);
  // The atoms record_observation stores: each evidence item, then the
  // stamped check's audit atom, with their edges to the action (and the
  // audit atom's to the goal).
  static std::vector<mem::LinkedInput> observation_atoms(std::span<const Evidence> evidence,
                                                         const CoInstantiationCheck& stamped, int64_t action_atom);
  // The trace atom record_llm_call stores.
  static mem::AtomInput trace_atom(std::string_view request_hash, std::string_view model_id,
                                   const json::JsonValue& response, std::optional<double> cost_usd,
                                   const json::JsonValue* prompt);
  // A task's status to set after a step's records.
  struct StatusChange {
    int64_t task = 0;
    TaskStatus status = TaskStatus::Pending;
  };
  // store_linked_batch, then (when every atom and edge was stored) the
  // status change when given, in one transaction where the region allows
  // it; without one, what store_linked_batch leaves.
  Result<StepStored, GraphError> store_then_set_status(std::span<const mem::LinkedInput> atoms,
                                                       std::optional<StatusChange> change);
  // store_then_set_status's writes, without noting them as this handle's.
  Result<StepStored, GraphError> write_then_set_status(std::span<const mem::LinkedInput> atoms,
                                                       std::optional<StatusChange> change);
  // The status change of set_task_status inside `conn`'s open write
  // transaction: a refusal (nothing written) as the inner error, a failed
  // statement as the outer one. The task is read unless `known` gives it
  // (known_task at the transaction's base).
  Result<Result<void, GraphError>, mem::MemoryError> set_task_status_in(sql::Connection& conn,
                                                                        const mem::RegionHandle& region,
                                                                        std::string_view name, int64_t id,
                                                                        TaskStatus status,
                                                                        const KnownTask* known);
  // store_plan through the separate calls.
  Result<PlanStored, GraphError> store_plan_apart(const Goal& goal, const SelfModel& self_model,
                                                  std::span<const PlannedTask> tasks);
  // The atoms and their edges in one transaction, as a store and a link per
  // edge of each atom would leave them when stopped at the first error;
  // their ids.
  Result<std::vector<int64_t>, GraphError> store_linked_batch(std::span<const mem::LinkedInput> atoms);
  // The check stamped with the time and linked to the region's newest audit
  // record: read, unless only this handle's writes were committed since
  // the head was known (see chain_head_at_). Requires: chain_mu_ held.
  Result<CoInstantiationCheck, GraphError> stamp_check(const CoInstantiationCheck& check);
  // The audit atom `id` with hash `hash`, just stored by the append that
  // stamp_check began, as the chain's head. Requires: chain_mu_ held.
  void note_chain_head(int64_t id, std::string hash);
  uint64_t commit_generation() const;
  // All live atoms of a kind, failing past `limit`.
  Result<std::vector<mem::AtomHit>, GraphError> read_kind_bounded(std::string_view kind, uint64_t limit);
  // Fails unless both atoms are live and immutable: judged from `anchors`
  // when given (read_anchors of the two), else read.
  Result<void, GraphError> check_anchors(int64_t goal_ref, int64_t self_model_ref,
                                         const AnchorsRead* anchors = nullptr);
  // After a write of this handle that began at commit `before`: extends
  // own_commits_ when it was the one commit since, else forgets them; the
  // payload of a task whose status it may have changed is no longer known
  // (its liveness is: the write removes no atom).
  void note_own_write(uint64_t before, std::optional<int64_t> rewritten_task = std::nullopt);
  // Whether what was found at `at` of live, immutable, never expiring atoms
  // still holds at `now`, the database as it is: no key was erased since,
  // and no commit but this handle's writes. Requires: known_mu_ held.
  bool still_holds(const Seen& at, const Seen& now) const;
  Seen seen_now() const;
  // What is known of the goal `id` (see KnownGoal), when no read limit is
  // open (a read under one is made as ever: it is charged).
  std::optional<KnownGoal> known_goal(int64_t id);
  // Whether the self-model `id` is known live and immutable, as above.
  bool known_self_model(int64_t id);
  // Keeps what a read begun at commit `before` found, when nothing was
  // committed during it and the atom is immutable and never expires.
  void learn_goal(const std::optional<mem::AtomHit>& hit, std::optional<GoalRecord> record, const Seen& before);
  void learn_self_model(const std::optional<mem::AtomHit>& hit, const Seen& before);
  // Keeps the tasks a plan read begun at `before` found, when nothing was
  // committed during it: every task's id, and the payloads of those whose
  // status a step changes next (in progress, and the first pending one), so
  // that a long plan's read copies few.
  void learn_tasks(const TaskPlan& plan, const Seen& before);
  // The task `id` as the last plan read found it, when that still holds at
  // `now`. Requires: known_mu_ held.
  const KnownTask* known_task_at(int64_t id, const Seen& now) const;
  // Whether every edge end of `atoms` is the known goal or a known task,
  // live and never expiring at commit `generation`, the base of the open
  // write transaction that stores them (its writer held).
  bool ends_known_live(std::span<const mem::LinkedInput> atoms, uint64_t generation);
  // The task `id` with its payload as known at commit `generation` (see
  // ends_known_live).
  std::optional<KnownTask> known_task(int64_t id, uint64_t generation);
  // The goal's and the self-model's atoms (none where not live), in that order.
  Result<std::vector<std::optional<mem::AtomHit>>, GraphError> fetch_anchors(int64_t goal_ref, int64_t self_model_ref);
  Result<std::optional<mem::AtomHit>, GraphError> goal_status_atom(int64_t goal_id);
  // Whether plan.tasks[index] is pending with every dependency done.
  Result<bool, GraphError> is_unblocked(const TaskPlan& plan, size_t index);
  // Writes the task's payload over atom `id`, keeping the dependencies that
  // `stored` (the atom as read, if live) records.
  Result<void, GraphError> rewrite_task(int64_t id, const Task& task, const mem::AtomHit* stored);
  void cache_self_model_head(int64_t id);

  std::string region_;
  std::shared_ptr<mem::MemoryEngine> engine_;

  std::mutex chain_mu_;
  std::optional<int64_t> chain_head_id_;      // guarded by chain_mu_
  std::optional<std::string> chain_head_hash_;  // guarded by chain_mu_
  // The database as stamp_check found the head: none when a commit or an
  // erasure landed during its read.
  std::optional<Seen> chain_head_seen_;  // guarded by chain_mu_
  // A commit at which chain_head_id_ was the region's newest audit record.
  // An audit atom never expires and this handle's other writes store no
  // audit record, so it stays the newest while still_holds that commit.
  std::optional<Seen> chain_head_at_;  // guarded by chain_mu_

  std::mutex known_mu_;
  std::optional<OwnCommits> own_commits_;         // guarded by known_mu_
  std::optional<KnownGoal> known_goal_;           // guarded by known_mu_
  std::optional<KnownSelfModel> known_self_model_;  // guarded by known_mu_
  std::optional<KnownTasks> known_tasks_;            // guarded by known_mu_
  std::optional<KnownProvenance> known_provenance_;  // guarded by known_mu_

  std::mutex self_model_mu_;
  std::optional<int64_t> self_model_head_;  // guarded by self_model_mu_
  // Serialises this handle's self-model writes from the existence or head
  // check to the cache update, so two of its callers cannot both write a
  // first version or both supersede one head.
  std::mutex self_model_write_mu_;
};

}  // namespace dz::ai
