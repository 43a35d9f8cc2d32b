// A scripted LLM for run-loop tests: hands out the next scripted outcome
// (an answer or a client failure) for every call and logs the requests.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "json/json_reader.hpp"
#include "llm/lib/client.hpp"

namespace dz::ai::testing {

using Outcome = Result<llm::CompletionResponse, llm::LlmClientError>;

class ScriptedLlm final : public llm::LlmClient {
 public:
  explicit ScriptedLlm(std::vector<Outcome> script, std::string model = "scripted")
      : model_(std::move(model)), script_(script.begin(), script.end()) {}

  Outcome complete(const llm::CompletionRequest& request) const override {
    std::lock_guard lock(mu_);
    requests.push_back(request);
    if (script_.empty()) return fail(llm::LlmClientError::backend("script exhausted"));
    Outcome next = std::move(script_.front());
    script_.pop_front();
    return next;
  }
  std::string_view model_id() const override { return model_; }
  llm::LlmClientIdentity identity() const override { return llm::in_process_identity(); }
  bool supports_structured_output() const override { return false; }
  uint64_t count_tokens(std::span<const llm::CompletionMessage> m) const override {
    return llm::llm_count_tokens_estimate(m);
  }

  mutable std::vector<llm::CompletionRequest> requests;

 private:
  std::string model_;
  mutable std::mutex mu_;
  mutable std::deque<Outcome> script_;
};

inline const llm::TokenUsage kUsage{10, 5, std::nullopt};

inline Outcome text_answer(std::string content, std::optional<llm::TokenUsage> usage = kUsage) {
  return llm::CompletionResponse{std::move(content), {}, usage, llm::FinishReason::Stop};
}

inline Outcome call_answer(std::string name, std::string_view arguments, std::optional<llm::TokenUsage> usage = kUsage,
                           std::string id = "call_1") {
  return llm::CompletionResponse{
      "", {{std::move(id), std::move(name), json::json_from_str(arguments).value()}}, usage,
      llm::FinishReason::ToolUse};
}

// The planner's answer: goal "write notes", tasks a and b (b after a).
inline Outcome two_task_plan(std::string_view goal_extra = "") {
  std::string goal = R"({"prompt":"write notes")" + std::string(goal_extra) + "}";
  return call_answer("submit_plan",
                     R"({"goal":)" + goal + R"(,"tasks":[{"description":"a"},{"description":"b","deps":[0]}]})");
}

}  // namespace dz::ai::testing
