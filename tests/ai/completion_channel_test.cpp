#include "ai/budget/completion_channel.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "llm/mock/mock_client.hpp"

namespace dz::ai {
namespace {

llm::CompletionResponse answer(std::string content, std::optional<llm::TokenUsage> usage) {
  return llm::CompletionResponse{std::move(content), {}, usage, llm::FinishReason::Stop};
}

llm::CompletionRequest ask(std::string text) {
  llm::CompletionRequest request;
  request.messages.push_back(llm::CompletionMessage::user(std::move(text)));
  return request;
}

// Refuses every request as inexpressible, like a provider without tool support.
class RefusingClient final : public llm::LlmClient {
 public:
  Result<llm::CompletionResponse, llm::LlmClientError> complete(const llm::CompletionRequest&) const override {
    ++calls;
    return fail(llm::LlmClientError::unsupported("no tools here"));
  }
  std::string_view model_id() const override { return "refuser"; }
  llm::LlmClientIdentity identity() const override { return llm::in_process_identity(); }
  bool supports_structured_output() const override { return false; }
  uint64_t count_tokens(std::span<const llm::CompletionMessage> m) const override {
    return llm::llm_count_tokens_estimate(m);
  }
  mutable int calls = 0;
};

struct Fixture {
  explicit Fixture(std::deque<llm::CompletionResponse> script)
      : client(std::make_shared<llm::MockLlmClient>("scripted", std::move(script))),
        buffer(std::make_shared<CallBuffer>()) {}
  CompletionChannel channel(const RunUsage& usage, const AgentBudget& budget) {
    return CompletionChannel(usage, budget, RunClock::now(), client, buffer);
  }
  std::shared_ptr<llm::MockLlmClient> client;
  std::shared_ptr<CallBuffer> buffer;
};

TEST(CompletionChannel, AnswersAndRecordsWithinBudget) {
  Fixture f({answer("one", llm::TokenUsage{10, 5, 0.5}), answer("two", llm::TokenUsage{1, 1, 0.25})});
  RunUsage run;
  run.steps = 49;  // steps are not the channel's business
  AgentBudget budget;
  budget.max_cost_usd = 10.0;
  CompletionChannel channel = f.channel(run, budget);
  auto first = channel.call(ask("a"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->content, "one");
  auto second = channel.call(ask("b"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->content, "two");
  EXPECT_EQ(channel.usage().tokens, 17u);
  EXPECT_EQ(channel.usage().cost_usd, 0.75);
  EXPECT_EQ(run.tokens, 0u);  // the run's own record waits for the search to persist
  ASSERT_EQ(f.buffer->size(), 2u);
  EXPECT_EQ((*f.buffer)[0].model_id, "scripted");
  EXPECT_EQ((*f.buffer)[1].request.messages, ask("b").messages);
  EXPECT_EQ((*f.buffer)[1].response()->content, "two");
}

TEST(CompletionChannel, BudgetRefusals) {
  struct Case {
    const char* what;
    RunUsage usage;
    AgentBudget budget;
    std::optional<llm::TokenUsage> answer_usage;
    std::string error;
    size_t recorded;  // records in the buffer afterwards
    size_t answers_left;
  };
  AgentBudget tokens15;
  tokens15.max_tokens = 15;
  AgentBudget cost_nan;
  cost_nan.max_cost_usd = std::numeric_limits<double>::quiet_NaN();
  AgentBudget cost_cap;
  cost_cap.max_cost_usd = 1.0;
  const Case cases[] = {
      {"reaching the token cap withholds the answer", RunUsage{}, tokens15, llm::TokenUsage{10, 5, {}},
       "proposal operator failed: budget exceeded: Tokens", 1, 0},
      {"already at the cap: no call", RunUsage{true, 15, true, 0.0, 0, 0, 0, 0}, tokens15,
       llm::TokenUsage{1, 1, {}}, "proposal operator failed: budget exceeded: Tokens", 0, 1},
      {"invalid cost cap: no call", RunUsage{}, cost_nan, llm::TokenUsage{1, 1, 0.0},
       "proposal operator failed: max_cost_usd must be finite and nonnegative", 0, 1},
      {"answer without usage", RunUsage{}, AgentBudget{}, std::nullopt,
       "proposal operator failed: token usage is unavailable; the token budget cannot be checked", 1, 0},
      {"answer without cost under a cost cap", RunUsage{}, cost_cap, llm::TokenUsage{1, 1, {}},
       "proposal operator failed: cost is unavailable; the cost budget cannot be checked", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f({answer("x", c.answer_usage)});
    CompletionChannel channel = f.channel(c.usage, c.budget);
    auto result = channel.call(ask("q"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ProposalError::Kind::Failed);
    EXPECT_EQ(result.error().display(), c.error);
    EXPECT_EQ(f.buffer->size(), c.recorded);
    // What the mock still holds shows whether the client was asked.
    auto left = f.client->complete(ask("probe"));
    EXPECT_EQ(left.has_value(), c.answers_left == 1);
  }
}

TEST(CompletionChannel, ClientErrors) {
  // A failed call that may have been billed makes usage unknown, and the
  // after-call check reports that before the client's own error.
  Fixture exhausted({});
  CompletionChannel channel = exhausted.channel(RunUsage{}, AgentBudget{});
  auto failed = channel.call(ask("q"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "proposal operator failed: token usage is unavailable; the token budget cannot be checked");
  ASSERT_EQ(exhausted.buffer->size(), 1u);
  EXPECT_EQ((*exhausted.buffer)[0].error()->kind, RecordedError::Kind::Backend);

  // An unsupported request spends nothing: the operator sees the LLM error.
  auto refuser = std::make_shared<RefusingClient>();
  auto buffer = std::make_shared<CallBuffer>();
  CompletionChannel refusing(RunUsage{}, AgentBudget{}, RunClock::now(), refuser, buffer);
  for (int i = 0; i < 2; ++i) {
    auto result = refusing.call(ask("q"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ProposalError::from_llm(llm::LlmClientError::unsupported("no tools here")));
    EXPECT_EQ(result.error().display(), "llm request unsupported: no tools here");
  }
  EXPECT_EQ(refuser->calls, 2);
  EXPECT_EQ(buffer->size(), 2u);
  EXPECT_TRUE(refusing.usage().tokens_known);
  EXPECT_EQ((*buffer)[1].model_id, "refuser");
}

}  // namespace
}  // namespace dz::ai
