// An LLM client that answers from the calls a run recorded: a request hashed
// as it was when recorded gets the recorded answer back (a recorded failure
// included), so a run replays offline along the same paths. A request never
// recorded is a miss, counted and answered with a backend failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "json/json_value.hpp"
#include "llm/lib/client.hpp"

namespace dz::ai {

// A recorded answer document decoded back; malformed fields take defaults and
// nothing fails except a recorded failure, which comes back as itself.
Result<llm::CompletionResponse, llm::LlmClientError> replayed_outcome(const json::JsonValue& recorded);

class ReplayClient final : public llm::LlmClient {
 public:
  // Pairs of (request hash, recorded response) in recording order; a later
  // recording of a hash replaces an earlier one.
  ReplayClient(std::string model_id, std::vector<std::pair<std::string, json::JsonValue>> recordings);

  Result<llm::CompletionResponse, llm::LlmClientError> complete(const llm::CompletionRequest& request) const override;
  std::string_view model_id() const override { return model_id_; }
  llm::LlmClientIdentity identity() const override { return llm::in_process_identity(); }
  bool supports_structured_output() const override { return false; }
  uint64_t count_tokens(std::span<const llm::CompletionMessage>) const override { return 0; }

  // Requests that found no recording; wraps after 2^32 - 1.
  uint32_t replay_misses() const { return misses_.load(std::memory_order_relaxed); }

 private:
  std::string model_id_;
  absl::flat_hash_map<std::string, json::JsonValue> recordings_;
  mutable std::atomic<uint32_t> misses_{0};
};

}  // namespace dz::ai
