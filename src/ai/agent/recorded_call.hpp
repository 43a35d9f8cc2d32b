// One LLM call of an agent run or discovery search as it is kept until its
// trace is written: the request that was sent, what came back (the response or
// the client's error), and which client answered it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "llm/lib/client.hpp"
#include "llm/lib/completion.hpp"

namespace dz::ai {

struct RecordedError {
  enum class Kind : uint8_t { UnsupportedRequest, Backend, Http, Transport };
  Kind kind = Kind::Backend;
  std::string message;                  // Http: the response body text
  uint16_t status = 0;                  // Http only
  std::optional<uint64_t> retry_after;  // Http only

  static RecordedError from_client(const llm::LlmClientError& error);
  bool operator==(const RecordedError&) const = default;
};

struct RecordedCall {
  llm::CompletionRequest request;
  std::variant<llm::CompletionResponse, RecordedError> outcome;
  std::string model_id;
  llm::LlmClientIdentity identity;
  uint32_t attempt = 1;

  static RecordedCall make(llm::CompletionRequest request, std::string model_id, llm::LlmClientIdentity identity,
                           const Result<llm::CompletionResponse, llm::LlmClientError>& outcome);

  const llm::CompletionResponse* response() const { return std::get_if<llm::CompletionResponse>(&outcome); }
  const RecordedError* error() const { return std::get_if<RecordedError>(&outcome); }
};

}  // namespace dz::ai
