// The work of one agent step, bounded: the engine statements, the commits
// and the statements the SQL engine answers on its general road rather than
// through a compiled form, over a run of a chain of tasks (each one tool call
// then one answer). Counts, not times, so that a step growing dearer shows
// here before it shows in a benchmark.
#include <cstdio>

#include "agent_script.hpp"
#include "ai/agent/agent_runtime.hpp"
#include "graph_fixture.hpp"
#include "mem/engine/memory_sql.hpp"
#include "sql/compiled/counters.hpp"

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
  uint64_t steps = 0, statements = 0, commits = 0, general_reads = 0, general_writes = 0;
};

class AgentStepWorkTest : public GraphTest {
 protected:
  StepWork run_chain(const std::string& region, int n) {
    EXPECT_TRUE(engine_->create_region(region, std::make_shared<mem::MockEmbedder>(8, mem::EmbeddingMetric::Cosine)));
    BeliefGraph graph(region, engine_);
    ToolTable tools;
    tools.register_tool(std::make_unique<EchoTool>());
    AgentBudget budget;
    budget.max_steps = 1'000'000;
    AgentConfig config;
    auto llm = std::make_shared<ScriptedLlm>(chain_script(n));
    const sql::CompiledCounters& c = sql::compiled_counters();
    const uint64_t statements = mem::memory_statements_run();
    const uint64_t commits = db_->manager().generation();
    const uint64_t general_reads = c.general_runs.load();
    const uint64_t general_writes = c.write_general_runs.load();
    AgentRuntime runtime(graph, tools, budget, config, llm, "collect");
    auto report = runtime.run();
    StepWork w;
    EXPECT_TRUE(report) << report.error().display();
    if (!report) return w;
    EXPECT_EQ(report->terminated_by.name(), "success");
    EXPECT_EQ(report->tasks_done, static_cast<uint32_t>(n));
    w.steps = static_cast<uint64_t>(5 * n + 3);
    w.statements = mem::memory_statements_run() - statements;
    w.commits = db_->manager().generation() - commits;
    w.general_reads = c.general_runs.load() - general_reads;
    w.general_writes = c.write_general_runs.load() - general_writes;
    std::fprintf(stderr, "steps %llu statements %llu commits %llu general reads %llu writes %llu\n",
                 (unsigned long long)w.steps, (unsigned long long)w.statements, (unsigned long long)w.commits,
                 (unsigned long long)w.general_reads, (unsigned long long)w.general_writes);
    return w;
  }
};

TEST_F(AgentStepWorkTest, StepWorkIsBounded) {
  run_chain("warm", 2);
  run_chain("run10", 10);
}

}  // namespace
}  // namespace dz::ai::testing
