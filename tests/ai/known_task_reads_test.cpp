// A handle keeps what its last plan read found of the tasks (live, never
// expiring, their stored payloads) and the refines edge a provenance test
// found, and answers a status change's read of its task, the liveness of a
// step's edge ends and the next provenance test from them while only its own
// writes land. Any other writer's commit must send it back to the reads. Two
// databases take the same seeded sequence of steps and of changes made
// behind the handle's back: one through a handle that keeps what it learns,
// one through a fresh handle per call, which knows nothing.
#include <random>
#include <regex>

#include <fmt/format.h>

#include "graph_fixture.hpp"

namespace dz::ai::testing {
namespace {

constexpr std::string_view kTable = "memory_atoms_d8_cosine";

struct Twin {
  std::shared_ptr<core::DatabaseHandle> db;
  std::shared_ptr<mem::MemoryEngine> engine;
  std::unique_ptr<BeliefGraph> kept;  // the handle that learns
  int64_t goal = 0, self = 0;
  std::vector<int64_t> tasks;
};

Twin open_twin() {
  Twin t;
  t.db = create_test_database();
  t.engine = *mem::MemoryEngine::open(t.db);
  EXPECT_TRUE(t.engine->create_region("r", std::make_shared<mem::MockEmbedder>(8, mem::EmbeddingMetric::Cosine)));
  t.kept = std::make_unique<BeliefGraph>("r", t.engine);
  Goal goal;
  goal.prompt = "collect";
  SelfModel self;
  self.identity = "agent";
  std::vector<PlannedTask> planned;
  for (int i = 0; i < 4; ++i) {
    PlannedTask p;
    p.task.description = "task " + std::to_string(i);
    if (i > 0) p.deps.push_back(static_cast<size_t>(i - 1));
    planned.push_back(std::move(p));
  }
  auto stored = t.kept->store_plan(goal, self, planned);
  EXPECT_TRUE(stored && stored->stopped);
  if (stored) {
    t.goal = stored->goal;
    t.self = stored->self_model.value_or(0);
    t.tasks = stored->tasks;
  }
  return t;
}

void exec_on(const std::shared_ptr<core::DatabaseHandle>& db, const std::string& statement) {
  auto conn = sql::Connection::open(db);
  ASSERT_TRUE(conn);
  auto r = (*conn)->execute(statement);
  ASSERT_TRUE(r) << statement << ": " << r.error().display();
}

// Every atom and edge, the clock's stamps (and the hashes over them) left out.
std::string contents(const std::shared_ptr<core::DatabaseHandle>& db) {
  static const std::regex stamps(R"re("(recorded_at_micros|timestamp_micros)":\d+|"(prev_hash|this_hash)":"[0-9a-f]*")re");
  std::string out;
  for (const auto& row : run_sql(db, "SELECT id, kind, CAST(payload AS TEXT), immutable, CAST(expires_at AS TEXT) "
                                     "FROM memory_atoms_d8_cosine ORDER BY id")
                             .rows) {
    out += fmt::format("{} {} {} {} {}\n", row[0].as_integer(), row[1].as_text(),
                       std::regex_replace(std::string(row[2].as_text()), stamps, ""), row[3].as_integer(),
                       row[4].is_null() ? std::string_view("-") : row[4].as_text());
  }
  for (const auto& row : run_sql(db, "SELECT src_id, dst_id, kind FROM memory_edges ORDER BY src_id, dst_id, kind").rows) {
    out += fmt::format("{}->{} {}\n", row[0].as_integer(), row[1].as_integer(), row[2].as_text());
  }
  return out;
}

// A change behind the kept handle's back, by another handle or plain SQL.
void change_behind(Twin& t, int kind, int64_t task) {
  const std::string id = std::to_string(task);
  switch (kind) {
    case 0: {  // another handle rewrites the task's payload
      BeliefGraph other("r", t.engine);
      (void)other.record_task_failure(task, "elsewhere");
      break;
    }
    case 1:  // the task's goal edge goes
      (void)mem::unlink(*t.engine, "r", task, t.goal, mem::EdgeKind::Refines);
      break;
    case 2:  // the task expires
      exec_on(t.db, "UPDATE " + std::string(kTable) + " SET expires_at = 1 WHERE id = " + id);
      break;
    case 3:  // the task is deleted
      exec_on(t.db, "DELETE FROM " + std::string(kTable) + " WHERE id = " + id);
      break;
    case 4: {  // a write rolled back: nothing changes
      auto conn = sql::Connection::open(t.db);
      ASSERT_TRUE(conn);
      ASSERT_TRUE((*conn)->execute("BEGIN"));
      ASSERT_TRUE((*conn)->execute("UPDATE " + std::string(kTable) + " SET expires_at = 1 WHERE id = " + id));
      ASSERT_TRUE((*conn)->execute("ROLLBACK"));
      break;
    }
    default: break;  // nothing
  }
}

template <class R>
std::string step_outcome(const R& r) {
  if (!r) return "records: " + r.error().display();
  return "status: " + outcome(r->status);
}

// One step through `graph`: a plan read, a trace with a status change, an
// observation with or without one, or a provenance test.
std::string step(BeliefGraph& graph, const Twin& t, int op, int64_t task, TaskStatus status, int round) {
  switch (op) {
    case 0: {
      auto plan = graph.task_plan();
      return plan ? fmt::format("plan of {}", plan->tasks.size()) : plan.error().display();
    }
    case 1:
      return step_outcome(graph.record_llm_call_then_set_status("h" + std::to_string(round), "m",
                                                                json_of(R"({"content":"x"})"), std::nullopt,
                                                                nullptr, task, status));
    case 2: {
      const Evidence evidence[] = {{"lookup", "fact " + std::to_string(round)}};
      return step_outcome(graph.record_observation_then_set_status(
          evidence, passing_check("observe_" + std::to_string(round), t.goal, t.self), task, status));
    }
    case 3: {
      const Evidence evidence[] = {{"lookup", "fact " + std::to_string(round)}};
      auto id = graph.record_observation(evidence, passing_check("observe_" + std::to_string(round), t.goal, t.self),
                                         task);
      return id ? "observed" : id.error().display();
    }
    default: {
      auto goal = graph.get_goal_record(t.goal);
      if (!goal || !*goal) return "goal unread";
      auto found = graph.has_provenance_to(task, **goal);
      return found ? (*found ? "provenance" : "no provenance") : found.error().display();
    }
  }
}

TEST(KnownTaskReadsTest, KeptHandleAnswersAsAFreshOneAcrossChangesBehindIt) {
  Twin kept = open_twin();
  Twin fresh = open_twin();
  ASSERT_EQ(contents(kept.db), contents(fresh.db));
  ASSERT_EQ(kept.tasks.size(), 4u);

  std::mt19937_64 rng(20261218);
  const TaskStatus statuses[] = {TaskStatus::Pending, TaskStatus::InProgress, TaskStatus::Done, TaskStatus::Failed};
  int changes = 0;
  for (int round = 0; round < 160; ++round) {
    const size_t pick = rng() % kept.tasks.size();
    const TaskStatus status = statuses[rng() % 4];
    // Mostly the agent's own order (a plan read, then writes and tests of
    // the task), now and then a change behind the handle in between.
    const int op = static_cast<int>(rng() % 5);
    if (rng() % 6 == 0) {
      const int kind = static_cast<int>(rng() % 5);
      change_behind(kept, kind, kept.tasks[pick]);
      change_behind(fresh, kind, fresh.tasks[pick]);
      ++changes;
    }
    const std::string got = step(*kept.kept, kept, op, kept.tasks[pick], status, round);
    BeliefGraph cold("r", fresh.engine);
    const std::string want = step(cold, fresh, op, fresh.tasks[pick], status, round);
    ASSERT_EQ(got, want) << "round " << round << " op " << op;
    ASSERT_EQ(contents(kept.db), contents(fresh.db)) << "round " << round << " op " << op;
  }
  EXPECT_GT(changes, 15);
}

// The kept answers take the reads out: after a plan read, a status change
// reads no task, an observation reads no edge end, and a second provenance
// test reads nothing; a commit of another writer brings every read back.
TEST(KnownTaskReadsTest, KnownTasksSpareTheReadsUntilAnotherWriterCommits) {
  Twin t = open_twin();
  BeliefGraph& graph = *t.kept;
  const int64_t task = t.tasks[0];
  const Evidence evidence[] = {{"lookup", "fact"}};
  auto statements = [&](auto&& work) {
    const uint64_t before = mem::memory_statements_run();
    work();
    return mem::memory_statements_run() - before;
  };
  auto prove = [&] {
    auto goal = graph.get_goal_record(t.goal);
    ASSERT_TRUE(goal && *goal);
    auto found = graph.has_provenance_to(task, **goal);
    ASSERT_TRUE(found && *found);
  };
  auto observe = [&] {
    auto stored = graph.record_observation_then_set_status(evidence, passing_check("o", t.goal, t.self), task,
                                                           TaskStatus::InProgress);
    ASSERT_TRUE(stored && stored->status);
  };
  auto commit_elsewhere = [&] {
    mem::AtomInput other;
    other.kind = "note";
    other.text = "elsewhere";
    ASSERT_TRUE(mem::remember(*t.engine, "r", other, {}, nullptr));
  };

  ASSERT_TRUE(graph.read_anchors(t.goal, t.self));
  ASSERT_TRUE(graph.task_plan());
  EXPECT_EQ(statements(prove), 2u);  // the edge, then its ends
  EXPECT_EQ(statements(prove), 0u);
  // The chain's newest record, the id counter, the two atoms and the status
  // update: no end read, no task read.
  EXPECT_EQ(statements(observe), 5u);
  EXPECT_EQ(statements(prove), 0u);

  commit_elsewhere();
  EXPECT_EQ(statements(prove), 3u);  // the goal, the edge and its ends
  ASSERT_TRUE(graph.task_plan());
  // The anchors and the chain's newest record read again; the ends and the
  // task known from the plan read, whose payload holds the status already:
  // nothing written for it.
  EXPECT_EQ(statements(observe), 5u);
  commit_elsewhere();
  EXPECT_EQ(statements(observe), 7u);  // the ends and the task read again too

  // A status this handle set since the plan read is not taken for the
  // stored one: going back to the status the read found is a write.
  ASSERT_TRUE(graph.task_plan());
  for (TaskStatus status : {TaskStatus::Done, TaskStatus::InProgress}) {
    auto set = graph.record_llm_call_then_set_status("h", "m", json_of(R"({"content":"x"})"), std::nullopt, nullptr,
                                                     task, status);
    ASSERT_TRUE(set && set->status);
  }
  auto read = graph.get_task(task);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->status, TaskStatus::InProgress);
}

}  // namespace
}  // namespace dz::ai::testing
