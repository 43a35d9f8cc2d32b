// A new region changes no table: the engine's connections keep the
// statements they compiled, so the next agent run and the graph reads after
// it compile nothing. Counted: a connection dropped instead of reused, or a
// catalog reload that moved the schema generation without a schema change,
// shows here as statements compiled again.
#include "agent_script.hpp"
#include "ai/agent/agent_runtime.hpp"
#include "graph_fixture.hpp"
#include "sql/compiled/counters.hpp"

namespace dz::ai::testing {
namespace {

class LookupTool final : public AgentTool {
 public:
  llm::ToolSpec spec() const override { return {"lookup", "Look a fact up by key.", json_of(R"({"type":"object"})")}; }
  ToolPermissions permissions() const override { return {}; }
  ToolOutput call(const json::JsonValue&) const override { return std::string(R"({"value":"v"})"); }
};

// A plan of two tasks, the second after the first, then per task a tool
// call and an answer.
std::vector<Outcome> two_task_chain() {
  std::vector<Outcome> script{call_answer(
      "submit_plan",
      R"({"goal":{"prompt":"collect"},"tasks":[{"description":"look up k0"},{"description":"look up k1","deps":[0]}]})")};
  for (int i = 0; i < 2; ++i) {
    script.push_back(call_answer("lookup", R"({"key":"k"})"));
    script.push_back(text_answer("k is v"));
  }
  return script;
}

uint64_t compiles() { return sql::compiled_counters().compiles.load(); }

class RegionStatementReuse : public GraphTest {
 protected:
  // Statements compiled by creating `region` and by an agent run on it.
  struct Compiles {
    uint64_t create = 0, run = 0;
  };
  Compiles run_on_new_region(const std::string& region) {
    const uint64_t start = compiles();
    EXPECT_TRUE(engine_->create_region(region, std::make_shared<mem::MockEmbedder>(8, mem::EmbeddingMetric::Cosine)));
    const uint64_t created = compiles();
    BeliefGraph graph(region, engine_);
    ToolTable tools;
    tools.register_tool(std::make_unique<LookupTool>());
    AgentBudget budget;
    AgentConfig config;
    AgentRuntime runtime(graph, tools, budget, config, std::make_shared<ScriptedLlm>(two_task_chain()), "collect");
    auto outcome = runtime.run();
    EXPECT_TRUE(outcome) << outcome.error().display();
    return {created - start, compiles() - created};
  }
};

TEST_F(RegionStatementReuse, ANewRegionLeavesTheNextRunsStatementsCompiled) {
  run_on_new_region("warm0");
  run_on_new_region("warm1");
  for (const char* region : {"a", "b", "c"}) {
    SCOPED_TRACE(region);
    const Compiles c = run_on_new_region(region);
    EXPECT_EQ(c.create, 0u);
    // At most the recall's read of its expanded hits, whose text carries
    // this run's atom ids: a statement no earlier run could have compiled.
    EXPECT_LE(c.run, 1u);
  }
}

TEST_F(RegionStatementReuse, GraphReadsOnAWarmHandleCompileNothing) {
  const int64_t goal = g().add_goal(Goal{"g", {}, {}, std::nullopt}).value();
  const int64_t task = g().add_task(Task{"t", TaskStatus::Pending, 0, std::nullopt}, {}, goal).value();
  run_on_new_region("warm0");
  run_on_new_region("warm1");
  auto reads = [&] {
    ASSERT_TRUE(g().tasks());
    ASSERT_TRUE(g().next_unblocked_tasks());
    ASSERT_TRUE(g().get_goal(goal));
    // As an agent's check follows the step it checks: a write first.
    mem::AtomInput note;
    note.kind = "note";
    note.text = "between";
    ASSERT_TRUE(mem::remember(*engine_, "r", note, {}, nullptr));
    auto held = g().has_provenance(task, goal);
    ASSERT_TRUE(held);
    EXPECT_TRUE(*held);
  };
  reads();
  const uint64_t warm = compiles();
  reads();
  EXPECT_EQ(compiles() - warm, 0u);

  ASSERT_TRUE(engine_->create_region("later", std::make_shared<mem::MockEmbedder>(8, mem::EmbeddingMetric::Cosine)));
  const uint64_t after_region = compiles();
  reads();
  EXPECT_EQ(compiles() - after_region, 0u);
}

}  // namespace
}  // namespace dz::ai::testing
