// A run's first and last writes joined must leave what the separate calls
// leave one after another: a plan stored in one write what add_goal,
// set_self_model and an add_task per task leave, and the converging check
// with the goal's status what record_check and set_goal_status leave. The
// same atoms under the same ids, the same payloads, edges and id counter,
// the same outcome, and the records before a failure kept when one strikes
// between two records (an embedder that stops answering after a seeded
// number of atoms, a region that holds a self-model or a status already).
// Two databases take the same seeded sequence, one through the joined
// writes and one through the separate calls.
#include <random>

#include <fmt/format.h>

#include "graph_fixture.hpp"
#include "mem/atoms/clock.hpp"

namespace dz::ai::testing {
namespace {


struct Twin {
  std::shared_ptr<core::DatabaseHandle> db;
  std::shared_ptr<mem::MemoryEngine> engine;
};

Twin open_twin() {
  Twin t;
  t.db = create_test_database();
  t.engine = *mem::MemoryEngine::open(t.db);
  return t;
}

// Every atom, edge and counter of the database.
std::string contents(const std::shared_ptr<core::DatabaseHandle>& db) {
  std::string out;
  for (const auto& row : run_sql(db, "SELECT id, region_id, kind, text_content, CAST(payload AS TEXT), immutable, "
                                     "score, confidence, CAST(created_at AS TEXT) FROM memory_atoms_d8_cosine "
                                     "ORDER BY id")
                             .rows) {
    out += fmt::format("{} {} {} {} {} {} {} {} {}\n", row[0].as_integer(), row[1].as_integer(), row[2].as_text(),
                       row[3].as_text(), row[4].as_text(), row[5].as_integer(), row[6].as_real(), row[7].as_real(),
                       row[8].as_text());
  }
  for (const auto& row :
       run_sql(db, "SELECT src_id, dst_id, kind, weight FROM memory_edges ORDER BY src_id, dst_id, kind").rows) {
    out += fmt::format("{}->{} {} {}\n", row[0].as_integer(), row[1].as_integer(), row[2].as_text(), row[3].as_real());
  }
  for (const auto& row : run_sql(db, "SELECT key, value FROM memory_meta ORDER BY key").rows) {
    out += fmt::format("{} {}\n", row[0].as_text(), row[1].as_integer());
  }
  return out;
}

std::string plan_outcome(const Result<PlanStored, GraphError>& r) {
  if (!r) return "error: " + r.error().display();
  std::string out = fmt::format("goal {} self {}", r->goal, r->self_model ? std::to_string(*r->self_model) : "-");
  for (int64_t id : r->tasks) out += fmt::format(" {}", id);
  return out + " | " + outcome(r->stopped);
}

// The separate calls, as the planner made them one after another.
Result<PlanStored, GraphError> plan_apart(BeliefGraph& graph, const Goal& goal, const SelfModel& self_model,
                                          std::span<const PlannedTask> tasks) {
  PlanStored stored;
  stored.goal = DZ_TRY(graph.add_goal(goal));
  SelfModel named = self_model;
  named.goal_ref = stored.goal;
  auto self = graph.set_self_model(named);
  if (!self) {
    stored.stopped = fail(std::move(self).error());
    return stored;
  }
  stored.self_model = *self;
  for (const PlannedTask& planned : tasks) {
    std::vector<int64_t> deps;
    for (size_t index : planned.deps) deps.push_back(stored.tasks[index]);
    auto added = graph.add_task(planned.task, deps, stored.goal);
    if (!added) {
      stored.stopped = fail(std::move(added).error());
      return stored;
    }
    stored.tasks.push_back(*added);
  }
  return stored;
}

int64_t fixed_clock() { return 1'700'000'000'000'000; }

TEST(PlanRecordsTest, OneWriteLeavesWhatSeparateWritesLeave) {
  mem::set_clock_for_testing(fixed_clock);
  Twin joined = open_twin();
  Twin separate = open_twin();
  std::mt19937_64 rng(20261216);
  int failures = 0, refusals = 0;
  for (int round = 0; round < 40; ++round) {
    const std::string region = "p" + std::to_string(round);
    const int n = static_cast<int>(rng() % 6);
    // Most rounds fail nowhere; the rest fail at a seeded atom of the plan.
    const int allowance = rng() % 3 == 0 ? static_cast<int>(rng() % static_cast<uint64_t>(n + 3)) : 1'000;
    const bool held = rng() % 6 == 0;
    std::vector<PlannedTask> tasks(static_cast<size_t>(n));
    for (int j = 0; j < n; ++j) {
      tasks[j].task.description = fmt::format("task {} of {}", j, round);
      for (uint64_t d = j ? rng() % 3 : 0; d > 0; --d) tasks[j].deps.push_back(rng() % static_cast<uint64_t>(j));
    }
    Goal goal;
    goal.prompt = "goal " + std::to_string(round);
    goal.acceptance_criteria = {"done"};
    SelfModel self_model;
    self_model.identity = "vantrel-agent";
    std::string got, want;
    for (Twin* t : {&joined, &separate}) {
      ASSERT_TRUE(t->engine->create_region(region, std::make_shared<FailingEmbedder>(allowance + (held ? 1 : 0))));
      BeliefGraph graph(region, t->engine);
      if (held) {
        ASSERT_TRUE(graph.set_self_model(SelfModel{"earlier", std::nullopt}));
      }
      if (t == &joined) {
        const uint64_t commits = t->db->manager().generation();
        got = plan_outcome(graph.store_plan(goal, self_model, tasks));
        // One commit, or none when the goal itself fails; the separate
        // writes after a self-model already there.
        if (!held) {
          EXPECT_LE(t->db->manager().generation() - commits, 1u) << round;
        }
      } else {
        want = plan_outcome(plan_apart(graph, goal, self_model, tasks));
      }
    }
    ASSERT_EQ(got, want) << "round " << round;
    ASSERT_EQ(contents(joined.db), contents(separate.db)) << "round " << round;
    if (got.find("embedder down") != std::string::npos) ++failures;
    if (got.find("already exists") != std::string::npos) ++refusals;
  }
  EXPECT_GT(failures, 3);
  EXPECT_GT(refusals, 2);
  mem::set_clock_for_testing(nullptr);
}

TEST(PlanRecordsTest, ConvergingCheckAndGoalStatusLeaveWhatSeparateWritesLeave) {
  mem::set_clock_for_testing(fixed_clock);
  Twin joined = open_twin();
  Twin separate = open_twin();
  std::mt19937_64 rng(20261217);
  const GoalStatus statuses[] = {GoalStatus::Active, GoalStatus::Achieved, GoalStatus::Abandoned};
  int failures = 0;
  for (int round = 0; round < 30; ++round) {
    const std::string region = "c" + std::to_string(round);
    // Three atoms are set up first; the embedder then fails at the check,
    // at the status, or nowhere.
    const int allowance = 3 + static_cast<int>(rng() % 4);
    const bool status_held = rng() % 4 == 0;
    const GoalStatus status = statuses[rng() % 3];
    const int pick = static_cast<int>(rng() % 5);
    std::string got, want;
    for (Twin* t : {&joined, &separate}) {
      ASSERT_TRUE(t->engine->create_region(region, std::make_shared<FailingEmbedder>(allowance + (status_held ? 1 : 0))));
      BeliefGraph graph(region, t->engine);
      const int64_t goal = graph.add_goal(Goal{"g", {}, {}, std::nullopt}).value();
      const int64_t self = graph.set_self_model(SelfModel{"me", goal}).value();
      Task done;
      done.description = "t";
      done.status = TaskStatus::Done;
      const int64_t task = graph.add_task(done, {}, goal).value();
      if (status_held) {
        ASSERT_TRUE(graph.set_goal_status(goal, GoalStatus::Active));
      }
      const CoInstantiationCheck check = passing_check("converge", goal, self);
      // An action that is gone refuses the check's first edge.
      const int64_t action = pick == 0 ? 9'999 : pick % 2 ? goal : task;
      if (t == &joined) {
        const uint64_t commits = t->db->manager().generation();
        got = outcome(graph.record_check_then_set_goal_status(check, action, status));
        if (!status_held) {
          EXPECT_LE(t->db->manager().generation() - commits, 1u) << round;
        }
      } else {
        auto checked = graph.record_check(check, action);
        want = checked ? outcome(graph.set_goal_status(goal, status)) : checked.error().display();
      }
    }
    ASSERT_EQ(got, want) << "round " << round;
    ASSERT_EQ(contents(joined.db), contents(separate.db)) << "round " << round;
    if (got.find("embedder down") != std::string::npos) ++failures;
  }
  EXPECT_GT(failures, 3);
  mem::set_clock_for_testing(nullptr);
}

// The self-model written with the plan is the head the graph then reports,
// through this handle's cache and through a fresh handle's chain walk.
TEST_F(GraphTest, StoredPlanSetsTheSelfModelHead) {
  PlannedTask first, second;
  first.task.description = "a";
  second.task.description = "b";
  second.deps = {0, 0};
  const PlannedTask tasks[] = {first, second};
  const Work work = measure([&] {
    auto stored = g().store_plan(Goal{"g", {}, {}, std::nullopt}, SelfModel{"me", std::nullopt}, tasks);
    ASSERT_TRUE(stored) << stored.error().display();
    ASSERT_TRUE(stored->stopped) << stored->stopped.error().display();
  });
  EXPECT_EQ(work.commits, 1u);
  auto head = g().current_self_model();
  ASSERT_TRUE(head && *head);
  BeliefGraph fresh("r", engine_);
  EXPECT_EQ(fresh.current_self_model().value(), *head);
  EXPECT_EQ(fresh.current_self_model_record().value()->goal_ref, std::optional<int64_t>(1));
  auto plan = g().task_plan();
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->tasks.size(), 2u);
  EXPECT_EQ(payload_text(plan->tasks[1].first),
            R"({"attempts":0,"depends_on":[3,3],"description":"b","last_error":null,"status":"pending"})");
  EXPECT_EQ(outcome(g().set_self_model(SelfModel{"again", std::nullopt})),
            "a self-model already exists; it is write-once (use supersede_self_model)");
}

}  // namespace
}  // namespace dz::ai::testing
