// The error of an agent run or discovery search. Graph failures keep their own
// tags (the memory engine's below them); the run adds a failed trace write,
// an LLM client failure, a budget failure and its own messages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "ai/agent/recorded_call.hpp"
#include "ai/budget/budget_error.hpp"
#include "ai/budget/run_usage.hpp"
#include "ai/graph/graph_error.hpp"
#include "ai/prompts/prompt_library.hpp"
#include "base/result.hpp"
#include "llm/lib/client.hpp"

namespace dz::ai {

// A call whose trace was not (or was) written, with all that is needed to
// write it later.
struct RetainedTrace {
  RecordedCall call;
  std::string request_hash;
  ResolvedPrompt prompt;
};

struct TracePersistFailure {
  RunUsage usage;  // after the whole batch was accounted
  std::vector<RetainedTrace> retained;  // every call of the batch, in order
  GraphError error;
  size_t confirmed = 0;  // calls whose trace was written before the failure
};

class AiError {
 public:
  enum class Kind : uint8_t { Graph, TracePersist, Llm, Budget, Agent };

  static AiError graph(GraphError error) { return AiError(std::move(error)); }
  static AiError trace_persist(TracePersistFailure failure) {
    return AiError(std::make_shared<TracePersistFailure>(std::move(failure)));
  }
  static AiError llm(llm::LlmClientError error) { return AiError(std::move(error)); }
  static AiError budget(BudgetError error) { return AiError(error); }
  static AiError agent(std::string message) { return AiError(std::move(message)); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // The graph's own tag for graph errors; 31 to 34 for the rest.
  uint16_t tag() const;
  std::string display() const;

  const GraphError* graph_error() const { return std::get_if<GraphError>(&value_); }
  const TracePersistFailure* trace_failure() const {
    auto* p = std::get_if<std::shared_ptr<TracePersistFailure>>(&value_);
    return p ? p->get() : nullptr;
  }
  const llm::LlmClientError* llm_error() const { return std::get_if<llm::LlmClientError>(&value_); }
  const BudgetError* budget_error() const { return std::get_if<BudgetError>(&value_); }
  const std::string* agent_message() const { return std::get_if<std::string>(&value_); }

 private:
  using Value = std::variant<GraphError, std::shared_ptr<TracePersistFailure>, llm::LlmClientError, BudgetError,
                             std::string>;
  template <class T>
  explicit AiError(T value) : value_(std::move(value)) {}
  Value value_;
};

// A graph result as a run result.
template <class T>
Result<T, AiError> from_graph(Result<T, GraphError> result) {
  if (!result) return fail(AiError::graph(std::move(result).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

}  // namespace dz::ai
