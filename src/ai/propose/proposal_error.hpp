// How a proposal operator's propose or repair fails: an LLM call that failed
// (the search decides whether it was transient) or the operator's own failure,
// which always ends the search.
#pragma once

#include <cstdint>
#include <string>

#include "llm/lib/client.hpp"

namespace dz::ai {

struct ProposalError {
  enum class Kind : uint8_t { Llm, Failed };
  Kind kind = Kind::Failed;
  llm::LlmClientError llm;  // Llm only
  std::string message;      // Failed only

  static ProposalError from_llm(llm::LlmClientError error) { return {Kind::Llm, std::move(error), {}}; }
  static ProposalError failed(std::string message) { return {Kind::Failed, {}, std::move(message)}; }

  // The LLM error's own text, or "proposal operator failed: {}".
  std::string display() const;

  bool operator==(const ProposalError&) const = default;
};

}  // namespace dz::ai
