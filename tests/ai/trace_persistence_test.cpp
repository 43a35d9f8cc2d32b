#include "ai/agent/trace_persistence.hpp"

#include "agent_script.hpp"
#include "ai/agent/agent_runtime.hpp"
#include "ai/agent/request_replan_tool.hpp"
#include "graph_fixture.hpp"
#include "json/json_writer.hpp"
#include "llm/lib/canonical.hpp"

namespace dz::ai::testing {
namespace {


RecordedCall recorded(std::string text, Outcome outcome) {
  llm::CompletionRequest request;
  request.messages.push_back(llm::CompletionMessage::user(std::move(text)));
  return RecordedCall::make(std::move(request), "m", llm::in_process_identity(), outcome);
}

TEST_F(GraphTest, TraceBatchFailureKeepsEveryCall) {
  ASSERT_TRUE(engine_->create_region("f", std::make_shared<FailingEmbedder>(2)));
  BeliefGraph failing("f", engine_);
  std::vector<RecordedCall> batch;
  for (int i = 0; i < 5; ++i) batch.push_back(recorded("q" + std::to_string(i), text_answer("a", llm::TokenUsage{1, 2, 0.5})));
  RunUsage usage;
  ResolvedPrompt prompt = PromptLibrary().resolve(PromptId::Execute);
  auto persisted = persist_llm_traces(failing, usage, RunClock::now(), batch, prompt);
  ASSERT_FALSE(persisted);
  EXPECT_EQ(persisted.error().display(), "failed to persist LLM traces (2 confirmed; 5 retained)");
  EXPECT_EQ(persisted.error().tag(), 31);
  const TracePersistFailure& failure = *persisted.error().trace_failure();
  EXPECT_EQ(failure.confirmed, 2u);
  ASSERT_EQ(failure.retained.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(failure.retained[i].request_hash, llm::completion_request_hash("m", batch[i].request));
    EXPECT_EQ(failure.retained[i].prompt.id, PromptId::Execute);
  }
  EXPECT_EQ(failure.error.display(), "embedding backend error: embedder down");
  // The whole batch is counted, written or not.
  EXPECT_EQ(usage.tokens, 15u);
  EXPECT_EQ(usage.cost_usd, 2.5);
  EXPECT_EQ(failure.usage, usage);
  EXPECT_EQ(failing.load_llm_traces().value().size(), 2u);

  RunUsage untouched;
  EXPECT_TRUE(persist_llm_traces(g(), untouched, RunClock::now(), {}, prompt));
  EXPECT_EQ(untouched, RunUsage{});
}

TEST_F(GraphTest, TracesAsStored) {
  RunUsage usage;
  ResolvedPrompt prompt = PromptLibrary().resolve(PromptId::Planner);
  std::vector<RecordedCall> batch;
  batch.push_back(recorded("a", fail(llm::LlmClientError::unsupported("no tools"))));
  batch.push_back(recorded("b", text_answer("x", llm::TokenUsage{1, 1, -1.0})));
  ASSERT_TRUE(persist_llm_traces(g(), usage, RunClock::now(), batch, prompt));
  EXPECT_FALSE(usage.cost_known);
  auto trace_ids = sql("SELECT id FROM " + std::string(kAtomTable) + " WHERE kind = 'llm_trace' ORDER BY id");
  ASSERT_EQ(trace_ids.rows.size(), 2u);
  auto first = json_of(payload_text(trace_ids.rows[0][0].as_integer()));
  EXPECT_EQ(json::render_json(*first.as_object().find("response")).value(),
            R"({"attempt":1,"error":{"kind":"unsupported_request","message":"no tools"}})");
  EXPECT_EQ(first.as_object().find("cost_usd")->number_text(), "0.0");
  EXPECT_EQ(first.as_object().find("model_id")->as_string(), "m");
  EXPECT_EQ(json::render_json(*first.as_object().find("prompt")).value(),
            R"({"hash":")" + prompt.hash + R"(","node":"planner","source":"shipped_default","version":1})");
  auto second = json_of(payload_text(trace_ids.rows[1][0].as_integer()));
  EXPECT_TRUE(second.as_object().find("cost_usd")->is_null());
}

TEST_F(GraphTest, RunEndsWhenItsTracesCannotBeWritten) {
  ASSERT_TRUE(engine_->create_region("f", std::make_shared<FailingEmbedder>(0)));
  BeliefGraph failing("f", engine_);
  ToolTable tools;
  tools.register_tool(std::make_unique<RequestReplanTool>());
  AgentBudget budget;
  AgentConfig config;
  auto llm = std::make_shared<ScriptedLlm>(std::vector<Outcome>{two_task_plan()});
  auto report = AgentRuntime(failing, tools, budget, config, llm, "write notes").run();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().display(), "failed to persist LLM traces (0 confirmed; 1 retained)");
  ASSERT_EQ(llm->requests.size(), 1u);
  EXPECT_EQ(report.error().trace_failure()->retained[0].request_hash,
            llm::completion_request_hash("scripted", llm->requests[0]));
  EXPECT_EQ(report.error().trace_failure()->usage.tokens, 15u);
}

}  // namespace
}  // namespace dz::ai::testing
