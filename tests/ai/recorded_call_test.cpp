#include "ai/agent/recorded_call.hpp"

#include <gtest/gtest.h>

namespace dz::ai {
namespace {

TEST(RecordedCall, KeepsEachClientErrorKindWithItsFields) {
  struct Case {
    llm::LlmClientError error;
    RecordedError expected;
  };
  const Case cases[] = {
      {llm::LlmClientError::unsupported("no tools"), {RecordedError::Kind::UnsupportedRequest, "no tools", 0, {}}},
      {llm::LlmClientError::backend("refused"), {RecordedError::Kind::Backend, "refused", 0, {}}},
      {llm::LlmClientError::http(429, "slow down", 30), {RecordedError::Kind::Http, "slow down", 429, 30}},
      {llm::LlmClientError::http(500, "", std::nullopt), {RecordedError::Kind::Http, "", 500, std::nullopt}},
      {llm::LlmClientError::transport("reset"), {RecordedError::Kind::Transport, "reset", 0, {}}},
  };
  for (const auto& c : cases) {
    llm::CompletionRequest request;
    request.messages.push_back(llm::CompletionMessage::user("hi"));
    RecordedCall call =
        RecordedCall::make(request, "m", llm::in_process_identity(), fail(c.error));
    ASSERT_NE(call.error(), nullptr);
    EXPECT_EQ(call.response(), nullptr);
    EXPECT_EQ(*call.error(), c.expected);
    EXPECT_EQ(call.attempt, 1u);
    EXPECT_EQ(call.model_id, "m");
    EXPECT_EQ(call.request.messages, request.messages);
  }
}

TEST(RecordedCall, CopiesTheResponse) {
  llm::CompletionResponse response;
  response.content = "done";
  response.tool_calls.push_back({"c1", "list_dir", json::JsonValue()});
  response.usage = llm::TokenUsage{10, 5, 0.25};
  response.finish_reason = llm::FinishReason::ToolUse;
  Result<llm::CompletionResponse, llm::LlmClientError> outcome = response;
  RecordedCall call = RecordedCall::make({}, "scripted", llm::in_process_identity(), outcome);
  ASSERT_NE(call.response(), nullptr);
  EXPECT_EQ(*call.response(), response);
  EXPECT_EQ(call.identity, llm::in_process_identity());
}

}  // namespace
}  // namespace dz::ai
