// A step's records and its task status change written together must leave
// what the two writes one after another leave: the same atoms under the same
// ids, the same edges, the same errors, and the records kept when the status
// change is refused after them. Two databases take the same seeded sequence,
// one through the joined writes and one through the separate ones.
#include <random>
#include <regex>

#include <fmt/format.h>

#include "graph_fixture.hpp"

namespace dz::ai::testing {
namespace {

struct Twin {
  std::shared_ptr<core::DatabaseHandle> db;
  std::shared_ptr<mem::MemoryEngine> engine;
  std::unique_ptr<BeliefGraph> graph;
};

Twin open_twin() {
  Twin t;
  t.db = create_test_database();
  t.engine = *mem::MemoryEngine::open(t.db);
  EXPECT_TRUE(t.engine->create_region("r", std::make_shared<mem::MockEmbedder>(8, mem::EmbeddingMetric::Cosine)));
  t.graph = std::make_unique<BeliefGraph>("r", t.engine);
  return t;
}

// Every atom and edge of the database, the clock's stamps (and the audit
// hashes over them) left out.
std::string contents(const std::shared_ptr<core::DatabaseHandle>& db) {
  static const std::regex stamps(R"re("(recorded_at_micros|timestamp_micros)":\d+|"(prev_hash|this_hash)":"[0-9a-f]*")re");
  std::string out;
  for (const auto& row : run_sql(db, "SELECT id, kind, text_content, CAST(payload AS TEXT), immutable FROM "
                                     "memory_atoms_d8_cosine ORDER BY id")
                             .rows) {
    out += std::to_string(row[0].as_integer()) + " " + std::string(row[1].as_text()) + " " +
           std::string(row[2].as_text()) + " " + std::regex_replace(std::string(row[3].as_text()), stamps, "") +
           " " + std::to_string(row[4].as_integer()) + "\n";
  }
  for (const auto& row : run_sql(db, "SELECT src_id, dst_id, kind FROM memory_edges ORDER BY src_id, dst_id, kind").rows) {
    out += std::to_string(row[0].as_integer()) + "->" + std::to_string(row[1].as_integer()) + " " +
           std::string(row[2].as_text()) + "\n";
  }
  return out;
}

template <class R>
std::string stored_outcome(const R& r) {
  if (!r) return "records: " + r.error().display();
  return "status: " + outcome(r->status);
}

TEST(StepRecordsTest, JoinedWritesLeaveWhatSeparateWritesLeave) {
  Twin joined = open_twin();
  Twin separate = open_twin();
  struct Ids {
    int64_t goal = 0, self = 0, evidence = 0;
    std::vector<int64_t> tasks;
  };
  auto seed = [](Twin& t) {
    Ids ids;
    Goal goal;
    goal.prompt = "collect";
    ids.goal = *t.graph->add_goal(goal);
    SelfModel self;
    self.identity = "agent";
    self.goal_ref = ids.goal;
    ids.self = *t.graph->set_self_model(self);
    for (int i = 0; i < 4; ++i) {
      Task task;
      task.description = "task " + std::to_string(i);
      std::vector<int64_t> deps;
      if (i > 0) deps.push_back(ids.tasks.back());
      ids.tasks.push_back(*t.graph->add_task(task, deps, ids.goal));
    }
    ids.evidence = *t.graph->add_evidence(Evidence{"seed", "not a task"}, ids.tasks[0]);
    return ids;
  };
  const Ids a = seed(joined);
  const Ids b = seed(separate);
  ASSERT_EQ(contents(joined.db), contents(separate.db));

  std::mt19937_64 rng(20261216);
  const TaskStatus statuses[] = {TaskStatus::Pending, TaskStatus::InProgress, TaskStatus::Done, TaskStatus::Failed};
  for (int round = 0; round < 60; ++round) {
    // The status goes to a task, or is refused after the records: the goal
    // (immutable), an evidence atom (no task payload), an id never given.
    const int pick = static_cast<int>(rng() % 7);
    auto target = [&](const Ids& ids) -> int64_t {
      if (pick < 4) return ids.tasks[static_cast<size_t>(pick)];
      if (pick == 4) return ids.goal;
      if (pick == 5) return ids.evidence;
      return 9'999;
    };
    const TaskStatus status = statuses[rng() % 4];
    std::string got, want;
    if (rng() % 2 == 0) {
      const std::string hash = "h" + std::to_string(round);
      const json::JsonValue response = json_of(R"({"content":"x"})");
      got = stored_outcome(joined.graph->record_llm_call_then_set_status(hash, "m", response, 0.5, nullptr,
                                                                        target(a), status));
      auto trace = separate.graph->record_llm_call(hash, "m", response, 0.5, nullptr);
      want = trace ? "status: " + outcome(separate.graph->set_task_status(target(b), status))
                   : "records: " + trace.error().display();
    } else {
      std::vector<Evidence> evidence;
      for (uint64_t i = rng() % 3; i > 0; --i) evidence.push_back({"lookup", "fact " + std::to_string(round)});
      CoInstantiationCheck check = passing_check("observe_" + std::to_string(round), a.goal, a.self);
      got = stored_outcome(joined.graph->record_observation_then_set_status(evidence, check, target(a), status));
      check.goal_ref = b.goal;
      check.self_model_ref = b.self;
      auto observed = separate.graph->record_observation(evidence, check, target(b));
      want = observed ? "status: " + outcome(separate.graph->set_task_status(target(b), status))
                      : "records: " + observed.error().display();
    }
    ASSERT_EQ(got, want) << "round " << round;
    ASSERT_EQ(contents(joined.db), contents(separate.db)) << "round " << round;
  }
  auto chain = joined.graph->verify_chain();
  ASSERT_TRUE(chain);
  EXPECT_TRUE(chain->valid);
  EXPECT_GT(chain->total_checks, 10u);
}

// A status change refused after the records keeps them, and the joined
// write takes one commit where the two took two.
TEST_F(GraphTest, RefusedStatusKeepsTheRecordsInOneCommit) {
  Goal goal;
  goal.prompt = "collect";
  const int64_t goal_id = *g().add_goal(goal);
  Task task;
  task.description = "t";
  const int64_t task_id = *g().add_task(task, {}, goal_id);
  const int64_t frozen = raw_atom("task", "frozen", R"({"description":"frozen","status":"pending"})", true);
  const json::JsonValue response = json_of(R"({"content":"x"})");

  StepStored stored;
  const Work refused = measure([&] {
    auto r = g().record_llm_call_then_set_status("h1", "m", response, std::nullopt, nullptr, frozen,
                                                 TaskStatus::Done);
    ASSERT_TRUE(r) << r.error().display();
    stored = std::move(*r);
  });
  ASSERT_EQ(stored.ids.size(), 1u);
  EXPECT_EQ(outcome(stored.status), fmt::format("atom {} is not live and mutable in region 'r'", frozen));
  auto traces = g().load_llm_traces();
  ASSERT_TRUE(traces);
  ASSERT_EQ(traces->size(), 1u);
  EXPECT_EQ(traces->front().first, "h1");
  EXPECT_EQ(refused.commits, 1u);

  const Work joined = measure([&] {
    auto r = g().record_llm_call_then_set_status("h2", "m", response, std::nullopt, nullptr, task_id,
                                                 TaskStatus::InProgress);
    ASSERT_TRUE(r && r->status) << (r ? outcome(r->status) : r.error().display());
  });
  EXPECT_EQ(joined.commits, 1u);
  auto read = g().get_task(task_id);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->status, TaskStatus::InProgress);
}

}  // namespace
}  // namespace dz::ai::testing
