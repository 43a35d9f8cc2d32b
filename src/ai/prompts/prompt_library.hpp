// The system prompts of the agent's LLM calls: one shipped text per prompt id,
// which a user may override with a versioned text of their own. Resolving an id
// also yields the text's content hash, version and source, so that every
// recorded call names exactly the prompt that produced it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dz::ai {

enum class PromptId : uint8_t {
  Planner = 0,
  Execute = 1,
  Reflect = 2,
  ConstraintCritic = 3,
  AcceptanceCritic = 4,
  Proposer = 5,
};

inline constexpr size_t kPromptIdCount = 6;

// "planner", "execute", "reflect", "constraint_critic", "acceptance_critic" or
// "proposer": the id as it is written in traces and parsed from users.
std::string_view prompt_id_name(PromptId id);
// Exact (case-sensitive) inverse of prompt_id_name.
std::optional<PromptId> prompt_id_from_name(std::string_view name);

// The text sent when no override is set (its version is 1).
std::string_view shipped_prompt(PromptId id);

struct PromptOverride {
  std::string text;
  uint32_t version = 0;
  bool operator==(const PromptOverride&) const = default;
};

struct ResolvedPrompt {
  std::string text;
  std::string hash;  // BLAKE3 of exactly the text's bytes, 64 lowercase hex
  uint32_t version = 1;
  bool is_override = false;
  PromptId id = PromptId::Planner;

  // "override" or "shipped_default".
  std::string_view source() const { return is_override ? "override" : "shipped_default"; }
};

// At most one override per id; an empty library resolves every id to its
// shipped text. Shared read-only by the runs that use it.
class PromptLibrary {
 public:
  // Replaces any earlier override of the id, whatever its version.
  void set(PromptId id, std::string text, uint32_t version);
  const std::optional<PromptOverride>& override_of(PromptId id) const {
    return overrides_[static_cast<size_t>(id)];
  }

  // Never fails. The caller resolves anew for every call, so an override set
  // between calls is seen by the next one.
  ResolvedPrompt resolve(PromptId id) const;

  bool operator==(const PromptLibrary&) const = default;

 private:
  std::array<std::optional<PromptOverride>, kPromptIdCount> overrides_;
};

}  // namespace dz::ai
