// The work of an agent run, a check record and the graph reads does not grow
// with the history stored beside them: the table entries every walk visits
// (the transaction manager's read counter) and the commits are counted at
// two history sizes and must be equal. A graph write of an atom and its
// edges is one commit.
#include <fmt/format.h>

#include <functional>

#include "agent_script.hpp"
#include "ai/agent/agent_runtime.hpp"
#include "graph_fixture.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/embed/mock_embedder.hpp"

namespace dz::ai::testing {
namespace {

class HistoryReadsTest : public GraphTest {
 protected:
  uint64_t scanned() { return db_->manager().scanned_entries(); }
  uint64_t commits() { return db_->manager().generation(); }

  // Entries read and commits made by `work`.
  struct Work {
    uint64_t entries = 0, commits = 0;
    bool operator==(const Work&) const = default;
  };
  Work measure(const std::function<void()>& work) {
    const uint64_t entries = scanned();
    const uint64_t commits_before = commits();
    work();
    return {scanned() - entries, commits() - commits_before};
  }

  uint64_t entries_read(const std::function<void()>& work) {
    const uint64_t before = scanned();
    work();
    return scanned() - before;
  }

  // Grows the history to `n` atoms: audit records in a region of their own
  // (the same atom table as "r") and notes in "r" itself.
  void grow_history(size_t n) {
    if (!history_region_) {
      ASSERT_TRUE(engine_->create_region("history", std::make_shared<mem::MockEmbedder>(8, mem::EmbeddingMetric::Cosine)));
      history_region_ = true;
    }
    std::vector<mem::AtomInput> atoms(n - history_);
    for (auto& a : atoms) {
      a.agent_record = true;  // an earlier run's records
      a.kind = "audit";
      a.text = "act";
      a.payload = json_of(R"({"prev_hash":"","this_hash":""})");
      a.immutable = true;
    }
    ASSERT_TRUE(mem::remember_batch(*engine_, "history", atoms));
    raw_batch("note", R"({"n":0})", (n - history_) / 4);
    history_ = n;
  }

  // A run of three tasks on a fresh region.
  Work agent_run(const std::string& region) {
    EXPECT_TRUE(engine_->create_region(region, std::make_shared<mem::MockEmbedder>(8, mem::EmbeddingMetric::Cosine)));
    BeliefGraph graph(region, engine_);
    ToolTable tools;
    AgentBudget budget;
    AgentConfig config;
    auto llm = std::make_shared<ScriptedLlm>(std::vector<Outcome>{
        call_answer("submit_plan",
                    R"({"goal":{"prompt":"p"},"tasks":[{"description":"a"},{"description":"b","deps":[0]},)"
                    R"({"description":"c","deps":[1]}]})"),
        text_answer("A"), text_answer("B"), text_answer("C")});
    return measure([&] {
      AgentRuntime runtime(graph, tools, budget, config, llm, "p");
      auto report = runtime.run();
      ASSERT_TRUE(report) << report.error().display();
      EXPECT_EQ(report->terminated_by.name(), "success");
    });
  }

  struct Counts {
    Work record_check, add_evidence, agent_run;
    uint64_t graph_reads = 0, link = 0;
    bool operator==(const Counts&) const = default;
  };

  // One round of graph work over the region's goal, self-model and tasks.
  // Without a region name no agent runs.
  Counts round(int64_t goal, int64_t self, const std::optional<std::string>& run_region) {
    Counts c;
    const int64_t task = g().add_task(Task{"t", TaskStatus::Done, 0, std::nullopt}, {}, goal).value();
    CoInstantiationCheck check;
    check.action_id = "act";
    check.goal_ref = goal;
    check.self_model_ref = self;
    check.has_provenance = true;
    check.constraints_satisfied = true;
    c.record_check = measure([&] { ASSERT_TRUE(g().record_check(check, task)); });
    c.add_evidence = measure([&] { ASSERT_TRUE(g().add_evidence(Evidence{"tool", "seen"}, task)); });
    c.link = entries_read([&] { ASSERT_TRUE(mem::link(*engine_, "r", task, goal, mem::EdgeKind::Causes, 1.0f, nullptr)); });
    c.graph_reads = entries_read([&] {
      ASSERT_TRUE(mem::fetch_last(*engine_, "r", "audit").value());
      ASSERT_TRUE(mem::fetch_one(*engine_, "r", task).value());
      ASSERT_TRUE(g().has_provenance(task, goal).value());
      ASSERT_TRUE(g().get_task(task).value());
      ASSERT_TRUE(g().current_self_model_record().value());
      ASSERT_EQ(g().collect_edges(task, std::nullopt, mem::EdgeKind::Refines).value().size(), 1u);
    });
    if (run_region) c.agent_run = agent_run(*run_region);
    return c;
  }

  size_t history_ = 0;
  bool history_region_ = false;
};

TEST_F(HistoryReadsTest, EntriesReadDoNotGrowWithHistory) {
  const int64_t goal = g().add_goal(Goal{"g", {}, {}, std::nullopt}).value();
  const int64_t self = g().set_self_model(SelfModel{"me", goal}).value();
  grow_history(100);
  // Past the first batch of the newest-first walk (32 entries), so that the
  // chain's length no longer shows in what one read visits.
  for (int i = 0; i < 40; ++i) round(goal, self, std::nullopt);
  const Counts small = round(goal, self, "run_small");
  grow_history(2000);
  const Counts large = round(goal, self, "run_large");

  // Reads visit the same entries; a write's descent into a deeper tree may
  // add a few (each insert walks one path of every tree it changes).
  EXPECT_EQ(small.graph_reads, large.graph_reads);
  EXPECT_LE(large.record_check.entries, small.record_check.entries + small.record_check.entries / 10);
  EXPECT_LE(large.link, small.link + small.link / 10);

  // The check record, its two edges and the evidence with its edge are one
  // commit each; a run commits as often at either size.
  EXPECT_EQ(small.record_check.commits, 1u);
  EXPECT_EQ(large.record_check.commits, 1u);
  EXPECT_EQ(small.add_evidence.commits, 1u);
  EXPECT_EQ(small.agent_run.commits, large.agent_run.commits);
}

// The edge table is shared by every region. A run's report gathers the
// evidence of its goal from the region's evidence atoms and their own edges,
// so thousands of edges elsewhere add nothing to what a run reads.
TEST_F(HistoryReadsTest, ARunReadsNoMoreBesideOtherEdges) {
  agent_run("warm");
  const Work small = agent_run("edges_small");
  std::string edges = "INSERT INTO memory_edges (src_id, dst_id, kind) VALUES ";
  for (int i = 0; i < 6000; ++i) edges += fmt::format("{}({}, {}, 'derived_from')", i ? "," : "", 100000 + i, 7 + i % 40);
  exec(edges);
  agent_run("settle");  // the first recall after them reads the new edge leaves once
  const Work large = agent_run("edges_large");
  // The edge table's deeper tree costs each edge insert's descent a few
  // entries; reading it whole would cost six thousand.
  EXPECT_LE(large.entries, small.entries + small.entries / 5);
  EXPECT_EQ(large.commits, small.commits);
}

}  // namespace
}  // namespace dz::ai::testing
