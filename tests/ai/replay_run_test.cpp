// Recorded runs replay offline: a run driven by a random script and the same
// run driven by a replay client built from its traces make the same requests
// and end the same way.
#include <cstdlib>
#include <string>
#include <random>
#include <set>

#include <fmt/format.h>

#include "agent_script.hpp"
#include "ai/agent/agent_runtime.hpp"
#include "ai/agent/replay_client.hpp"
#include "ai/agent/request_replan_tool.hpp"
#include "graph_fixture.hpp"
#include "llm/lib/canonical.hpp"

namespace dz::ai::testing {
namespace {

// Lists a fixed directory; reads fail for paths starting with "missing".
class FakeFsTool final : public AgentTool {
 public:
  explicit FakeFsTool(std::string name) : name_(std::move(name)) {}
  llm::ToolSpec spec() const override { return {name_, "fake", json_of(R"({"type":"object"})")}; }
  ToolPermissions permissions() const override { return {{}, FilesystemPermission{{"/d"}, {}}, {}}; }
  ToolOutput call(const json::JsonValue& arguments) const override {
    const json::JsonValue* path = arguments.is_object() ? arguments.as_object().find("path") : nullptr;
    if (path && path->is_string() && path->as_string().starts_with("missing")) {
      return fail(ToolError::failed(name_, "No such file or directory (os error 2)"));
    }
    return std::string(R"({"entries":["a.txt","b.txt"]})");
  }

 private:
  std::string name_;
};

// Hashes every request it passes on, as the recording keyed it.
class HashingClient final : public llm::LlmClient {
 public:
  explicit HashingClient(llm::SharedLlmClient inner) : inner_(std::move(inner)) {}
  Outcome complete(const llm::CompletionRequest& request) const override {
    hashes.push_back(llm::completion_request_hash(inner_->model_id(), request));
    return inner_->complete(request);
  }
  std::string_view model_id() const override { return inner_->model_id(); }
  llm::LlmClientIdentity identity() const override { return inner_->identity(); }
  bool supports_structured_output() const override { return false; }
  uint64_t count_tokens(std::span<const llm::CompletionMessage> m) const override { return inner_->count_tokens(m); }
  mutable std::vector<std::string> hashes;

 private:
  llm::SharedLlmClient inner_;
};

Outcome random_outcome(std::mt19937& rng) {
  auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  switch (pick(12)) {
    case 0: {
      std::string tasks;
      uint32_t n = pick(4);
      for (uint32_t i = 0; i < n; ++i) {
        if (i) tasks += ",";
        tasks += R"({"description":"t)" + std::to_string(i) + R"(","deps":[)" +
                 (i && pick(2) ? std::to_string(pick(i)) : std::string()) + "]}";
      }
      std::string constraints = pick(3) == 0 ? R"(,"constraints":["only use list_dir"])" : "";
      std::string criteria = pick(3) == 0 ? R"(,"acceptance_criteria":["works"])" : "";
      return call_answer("submit_plan",
                         R"({"goal":{"prompt":"g")" + constraints + criteria + R"(},"tasks":[)" + tasks + "]}");
    }
    case 1: return call_answer("list_dir", R"({"path":"."})");
    case 2: return call_answer("file_read", pick(2) ? R"({"path":"missing.txt"})" : R"({"path":"a.txt"})");
    case 3: return call_answer("request_replan", "{}");
    case 4: return call_answer("nope", "{}");
    case 5: return call_answer("verdict", pick(2) ? R"({"satisfied":true})" : R"({"satisfied":false,"reason":"no"})");
    case 6: return llm::CompletionResponse{"", {}, kUsage, llm::FinishReason::Refusal};
    case 7: return fail(llm::LlmClientError::http(503, "busy", 2));
    case 8: return text_answer("plain text", llm::TokenUsage{3, 4, 0.001});
    default: return text_answer("answer " + std::to_string(pick(3)));
  }
}

// A second database beside the fixture's: atom ids are drawn per database,
// so a replay made in step with the recording gets the same ids (which turn
// texts mention) when both databases see the same writes in the same order.
std::shared_ptr<mem::MemoryEngine> second_engine() {
  core::DatabaseBuilder b("");
  b.argon2_profile(storage::Argon2Profile::Iot);
  const std::string pass = "k";
  b.passphrase(std::span(reinterpret_cast<const uint8_t*>(pass.data()), pass.size()));
  auto db = core::create_in_memory(b);
  EXPECT_TRUE(db);
  auto engine = mem::MemoryEngine::open(*db);
  EXPECT_TRUE(engine);
  return *engine;
}

std::string describe(const Result<AgentReport, AiError>& report) {
  if (!report) return "error: " + report.error().display();
  return fmt::format("{} tasks_done={} answer={} goal={} chain={}", report->terminated_by.name(), report->tasks_done,
                     report->final_answer.value_or("-"), report->goal_id.has_value(), report->chain_valid);
}

TEST_F(GraphTest, RandomRecordedRunsReplayExactly) {
  const uint32_t seed =
      std::getenv("DZ_SEED") ? static_cast<uint32_t>(std::stoul(std::getenv("DZ_SEED"))) : 20261215u;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  ToolTable tools;
  tools.register_tool(std::make_unique<RequestReplanTool>());
  tools.register_tool(std::make_unique<FakeFsTool>("list_dir"));
  tools.register_tool(std::make_unique<FakeFsTool>("file_read"));
  AgentBudget budget;
  budget.max_steps = 30;
  AgentConfig config;
  config.max_replans = 2;
  config.max_react_steps = 3;
  std::shared_ptr<mem::MemoryEngine> replay_engine = second_engine();
  int compared = 0;
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(::testing::Message() << "script " << i);
    std::vector<Outcome> script;
    script.push_back(random_outcome(rng));
    if (std::uniform_int_distribution<int>(0, 3)(rng) != 0) {
      script.front() = call_answer("submit_plan", R"({"goal":{"prompt":"g"},"tasks":[{"description":"t"}]})");
    }
    for (int n = std::uniform_int_distribution<int>(0, 12)(rng); n > 0; --n) script.push_back(random_outcome(rng));
    const std::string region = "r" + std::to_string(i);
    for (const auto& engine : {engine_, replay_engine}) {
      ASSERT_TRUE(engine->create_region(region, std::make_shared<mem::MockEmbedder>(8, mem::EmbeddingMetric::Cosine)));
    }

    BeliefGraph recorded_graph(region, engine_);
    auto live = std::make_shared<HashingClient>(std::make_shared<ScriptedLlm>(script));
    auto recorded = AgentRuntime(recorded_graph, tools, budget, config, live, "write notes").run();

    BeliefGraph replay_graph(region, replay_engine);
    // A request made twice is answered by its newer recording on replay, so
    // only runs whose requests all differ replay step for step. The replay
    // database still makes the live run's writes, to keep its ids in step.
    std::set<std::string> distinct(live->hashes.begin(), live->hashes.end());
    if (distinct.size() != live->hashes.size()) {
      auto again = std::make_shared<ScriptedLlm>(script);
      ASSERT_EQ(describe(AgentRuntime(replay_graph, tools, budget, config, again, "write notes").run()),
                describe(recorded));
      continue;
    }
    ++compared;

    auto traces = recorded_graph.load_llm_traces().value();
    auto model = recorded_graph.llm_model_id().value();
    ASSERT_EQ(model.has_value(), !traces.empty());
    auto replay = std::make_shared<ReplayClient>(model.value_or("scripted"), std::move(traces));
    auto offline = std::make_shared<HashingClient>(replay);
    auto replayed = AgentRuntime(replay_graph, tools, budget, config, offline, "write notes").run();

    ASSERT_EQ(describe(replayed), describe(recorded));
    ASSERT_EQ(offline->hashes, live->hashes);
    ASSERT_EQ(replay->replay_misses(), 0u);
  }
  EXPECT_GT(compared, 20);
}

TEST_F(GraphTest, ReplayOfAnotherPromptMisses) {
  ToolTable tools;
  tools.register_tool(std::make_unique<RequestReplanTool>());
  AgentBudget budget;
  AgentConfig config;
  auto live = std::make_shared<ScriptedLlm>(
      std::vector<Outcome>{two_task_plan(), text_answer("A done"), text_answer("B done")});
  ASSERT_TRUE(AgentRuntime(g(), tools, budget, config, live, "write notes").run());
  auto replay = std::make_shared<ReplayClient>(g().llm_model_id().value().value(), g().load_llm_traces().value());
  ASSERT_TRUE(engine_->create_region("other", std::make_shared<mem::MockEmbedder>(8, mem::EmbeddingMetric::Cosine)));
  BeliefGraph other("other", engine_);
  auto report = AgentRuntime(other, tools, budget, config, replay, "other").run();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->terminated_by.name(), "token_usage_unavailable");
  EXPECT_EQ(replay->replay_misses(), 1u);
  auto traces = other.load_llm_traces().value();
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].second.as_object().find("error")->as_object().find("kind")->as_string(), "backend");
}

}  // namespace
}  // namespace dz::ai::testing
