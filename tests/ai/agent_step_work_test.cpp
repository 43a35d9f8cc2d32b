// The work of one agent step, bounded: the engine statements, the commits
// and the statements the SQL engine answers on its general road rather than
// through a compiled form, over a run of a chain of tasks (each one tool call
// then one answer). Counts, not times, so that a step growing dearer shows
// here before it shows in a benchmark.
#include <fmt/format.h>

#include "agent_script.hpp"
#include "ai/agent/agent_runtime.hpp"
#include "graph_fixture.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/recall/supersedes_edges.hpp"
#include "sql/compiled/counters.hpp"
#include "txn/cow_counts.hpp"

namespace dz::ai::testing {
namespace {

class EchoTool final : public AgentTool {
 public:
  llm::ToolSpec spec() const override { return {"lookup", "Look a fact up by key.", json_of(R"({"type":"object"})")}; }
  ToolPermissions permissions() const override { return {}; }
  ToolOutput call(const json::JsonValue&) const override { return std::string(R"({"value":"v"})"); }
};

// A plan of `n` tasks, each after the one before, then per task a tool call
// and an answer: 5n + 3 steps.
std::vector<Outcome> chain_script(int n) {
  std::string tasks;
  for (int i = 0; i < n; ++i) {
    if (i > 0) tasks += ",";
    tasks += R"({"description":"look up k)" + std::to_string(i) + "\"";
    if (i > 0) tasks += R"(,"deps":[)" + std::to_string(i - 1) + "]";
    tasks += "}";
  }
  std::vector<Outcome> script{
      call_answer("submit_plan", R"({"goal":{"prompt":"collect"},"tasks":[)" + tasks + "]}")};
  for (int i = 0; i < n; ++i) {
    script.push_back(call_answer("lookup", R"({"key":"k"})"));
    script.push_back(text_answer("k is v"));
  }
  return script;
}

struct StepWork {
  uint64_t statements = 0, commits = 0, general_reads = 0, general_writes = 0;
  StepWork operator-(const StepWork& o) const {
    return {statements - o.statements, commits - o.commits, general_reads - o.general_reads,
            general_writes - o.general_writes};
  }
  bool operator==(const StepWork&) const = default;
};

class AgentStepWorkTest : public GraphTest {
 protected:
  StepWork now() const {
    const sql::CompiledCounters& c = sql::compiled_counters();
    return {mem::memory_statements_run(), db_->manager().generation(), c.general_runs.load(),
            c.write_general_runs.load()};
  }

  // The work of the steps after the plan of a chain of `n` tasks on a fresh
  // region, up to the run's termination; the plan's own work in `plan`.
  StepWork run_chain(const std::string& region, int n, StepWork* plan = nullptr) {
    EXPECT_TRUE(engine_->create_region(region, std::make_shared<mem::MockEmbedder>(8, mem::EmbeddingMetric::Cosine)));
    BeliefGraph graph(region, engine_);
    ToolTable tools;
    tools.register_tool(std::make_unique<EchoTool>());
    AgentBudget budget;
    AgentConfig config;
    auto llm = std::make_shared<ScriptedLlm>(chain_script(n));
    AgentRuntime runtime(graph, tools, budget, config, llm, "collect");
    const StepWork unplanned = now();
    auto planned = runtime.step(phase::Plan{});
    EXPECT_TRUE(planned) << planned.error().display();
    if (!planned) return {};
    AgentPhase phase = std::move(*planned);
    const StepWork before = now();
    if (plan != nullptr) *plan = before - unplanned;
    int steps = 0;
    while (!std::holds_alternative<phase::Terminated>(phase)) {
      auto next = runtime.step(std::move(phase));
      EXPECT_TRUE(next) << next.error().display();
      if (!next) return {};
      phase = std::move(*next);
      ++steps;
    }
    const StepWork after = now();
    EXPECT_EQ(std::get<phase::Terminated>(phase).termination.name(), "success");
    EXPECT_EQ(steps, 5 * n + 2);
    auto tasks = graph.tasks();
    EXPECT_TRUE(tasks);
    if (tasks) {
      EXPECT_EQ(tasks->size(), static_cast<size_t>(n));
      for (const auto& [id, task] : *tasks) EXPECT_EQ(task.status, TaskStatus::Done) << id;
    }
    return after - before;
  }
};

// Four more tasks add the same work at any plan length (no step reads more
// as the plan grows: the unblocked search stops at the first task it can
// work) and beside any history of other atoms, and each task's five steps
// stay within a fixed count of statements, commits and statements answered
// on the SQL engine's general road. A task's five steps: two model turns (a
// trace each), a tool call, two observations (evidence and a check each,
// stored together), two status changes. A status change goes in the write
// of the trace or the observation before it, nothing leaving the run
// between the two: one commit per writing step.
TEST_F(AgentStepWorkTest, EachTaskAddsBoundedWork) {
  run_chain("warm", 1);
  const StepWork two = run_chain("two", 2);
  const StepWork six = run_chain("six", 6);
  const StepWork ten = run_chain("ten", 10);
  const StepWork four_tasks = six - two;
  EXPECT_EQ(ten - six, four_tasks);

  // Per task: 4 commits, 18 engine statements, 3 of them on the general
  // road (the whole-plan reads, the dependency edge pages, the recall and
  // the newest audit record, whose ORDER BY ... LIMIT or subquery no
  // compiled form takes yet). A provenance test reads its edge by key and
  // the edge's ends by id: two compiled point reads where the edge page was
  // one general-road statement. An observation reads its goal together with
  // the self-model, and its check's record judges both anchors from that
  // read instead of reading them again. The goal's record, the
  // self-model's state and the newest audit record, once read, are not read
  // again while only the run's own writes are committed (its traces,
  // statuses and observations remove no atom and make none mutable): seven
  // reads a task. Each recall first reads the supersedes edges when the
  // edge table moved since the last one, which every step's records make it
  // do. An observation's evidence and audit atoms take their ids from one
  // write of the id counter, not one each. The plan read's tasks (live,
  // never expiring, their payloads) answer a status change's read of its
  // task and the liveness of an observation's edge ends while only the
  // run's own writes land, and the task's goal edge, once found, is not read
  // again: six reads fewer a task.
  EXPECT_LE(four_tasks.commits, 4u * 4u);
  EXPECT_LE(four_tasks.statements, 4u * 18u);
  EXPECT_LE(four_tasks.general_reads, 4u * 3u);
  EXPECT_EQ(four_tasks.general_writes, 0u);

  // A history of audit atoms in another region of the same table: once the
  // table holds one, a recall takes its road for large tables (a few more
  // statements a turn), and from there a step does the same work whatever
  // the history's size.
  ASSERT_TRUE(engine_->create_region("history", std::make_shared<mem::MockEmbedder>(8, mem::EmbeddingMetric::Cosine)));
  int grown = 0;
  auto grow_history = [&] {
    std::vector<mem::AtomInput> history(3000);
    for (auto& atom : history) {
      atom.agent_record = true;  // an earlier run's records
      atom.kind = "audit";
      atom.text = "act";
      atom.immutable = true;
    }
    ASSERT_TRUE(mem::remember_batch(*engine_, "history", history));
    run_chain(fmt::format("settle{}", ++grown), 1);
  };
  grow_history();
  const StepWork with_history = run_chain("six_later", 6) - run_chain("two_later", 2);
  EXPECT_EQ(with_history.commits, four_tasks.commits);
  EXPECT_LE(with_history.statements, 4u * 22u);
  EXPECT_EQ(with_history.general_writes, 0u);
  grow_history();
  grow_history();
  EXPECT_EQ(run_chain("six_latest", 6) - run_chain("two_latest", 2), with_history);
}

// Each task turn recalls, and each recall needs the "supersedes" edges of
// the edge table's newest state, which the step before moved. A history of
// thousands of other edges must not make that dearer: the set is carried
// over by decoding the leaves the step changed, not every edge again.
TEST_F(AgentStepWorkTest, RecallsDecodeOnlyTheEdgeLeavesAStepChanged) {
  run_chain("warm", 1);
  auto leaves_of_chain = [&](const std::string& region) {
    const uint64_t before = mem::supersedes_walk_counts().leaves_decoded;
    run_chain(region, 4);
    return mem::supersedes_walk_counts().leaves_decoded - before;
  };
  const uint64_t small = leaves_of_chain("small");
  std::string history = "INSERT INTO memory_edges (src_id, dst_id, kind) VALUES ";
  for (int i = 0; i < 6000; ++i) history += fmt::format("{}({}, {}, 'similar_to')", i ? "," : "", 100000 + i, 7 + i);
  exec(history);
  run_chain("settle", 1);  // the first recall after the history reads its new leaves once
  const uint64_t large = leaves_of_chain("large");
  // Two recalls a task, each after one commit that wrote edges: a leaf, or
  // two where it split. Reading the table whole would decode dozens a recall.
  EXPECT_LE(small, 4u * 2u * 2u);
  EXPECT_LE(large, 4u * 2u * 2u);
}

// Storing a plan costs the same per task at any length: a task's
// dependency edges are checked without walking the tasks before it, so a
// chain of n tasks is not n^2 edge reads.
TEST_F(AgentStepWorkTest, PlanWorkGrowsLinearly) {
  StepWork two, six, ten;
  run_chain("warm", 1);
  run_chain("two", 2, &two);
  run_chain("six", 6, &six);
  run_chain("ten", 10, &ten);
  EXPECT_EQ(ten - six, six - two);
  // The planner's trace, then the goal, the self-model and every task in one
  // write, whatever the plan's length.
  EXPECT_EQ(two.commits, 2u);
  EXPECT_EQ(ten.commits, 2u);
}

// The pages a task's steps copy for writing (the pages their commits seal),
// beside a history large enough that the index terms of every record's
// payload fall in leaves of their own in the atom table's JSONB index: about
// one page per term the task's records hold, since that index dominates. A
// status change rewrites the index entries of the member it changes only,
// not those of every member of the task's payload.
TEST_F(AgentStepWorkTest, EachTaskCopiesBoundedPages) {
  ASSERT_TRUE(engine_->create_region("history", std::make_shared<mem::MockEmbedder>(8, mem::EmbeddingMetric::Cosine)));
  for (int batch = 0; batch < 4; ++batch) {
    std::vector<mem::AtomInput> history(1000);
    for (size_t i = 0; i < history.size(); ++i) {
      history[i].agent_record = true;  // an earlier run's records
      history[i].kind = "audit";
      history[i].text = "act";
      history[i].immutable = true;
      history[i].payload = json_of(fmt::format(R"({{"this_hash":"h{0}-{1}","prev_hash":"p{0}-{1}","n":{1}}})", batch, i));
    }
    ASSERT_TRUE(mem::remember_batch(*engine_, "history", history));
  }
  run_chain("settle", 2);
  auto copies_of = [&](auto&& work) {
    const uint64_t before = txn::cow_page_copies();
    work();
    return txn::cow_page_copies() - before;
  };

  // A status change: the task's row, one term out and one in, each leaf with
  // the branch above it. Rewriting all five members copied nine.
  BeliefGraph graph("history", engine_);
  auto goal = graph.add_goal(Goal{"collect", {}, {}, std::nullopt});
  ASSERT_TRUE(goal);
  Task pending;
  pending.description = "look up k";
  auto task = graph.add_task(pending, {}, *goal);
  ASSERT_TRUE(task);
  for (TaskStatus status : {TaskStatus::InProgress, TaskStatus::Done}) {
    EXPECT_LE(copies_of([&] { ASSERT_TRUE(graph.set_task_status(*task, status)); }), 6u);
  }

  // A task's four commits: about 60 index terms (two traces, two audit
  // checks, two evidence atoms), two status changes, the rows and the id
  // counters; 88 pages where rewriting whole task payloads took 94.
  const uint64_t two = copies_of([&] { run_chain("two", 2); });
  const uint64_t six = copies_of([&] { run_chain("six", 6); });
  EXPECT_LE((six - two) / 4, 100u) << "two " << two << " six " << six;
}

// After the plan, a task's four writing steps commit once each, and the
// converging check and the goal's status commit together: nothing leaves
// the run between the two.
TEST_F(AgentStepWorkTest, ARunCommitsOncePerWritingStep) {
  EXPECT_EQ(run_chain("one", 1).commits, 4u + 1u);
  EXPECT_EQ(run_chain("three", 3).commits, 3u * 4u + 1u);
}

}  // namespace
}  // namespace dz::ai::testing
