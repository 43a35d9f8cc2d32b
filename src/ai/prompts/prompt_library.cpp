#include "ai/prompts/prompt_library.hpp"

#include "base/hash.hpp"

namespace dz::ai {
namespace {

constexpr std::array<std::string_view, kPromptIdCount> kNames = {
    "planner", "execute", "reflect", "constraint_critic", "acceptance_critic", "proposer",
};

// Each text is one line; replayed runs depend on every byte of them.
constexpr std::array<std::string_view, kPromptIdCount> kShipped = {
    "You are a planner. Call submit_plan with the goal (prompt, acceptance criteria, constraints) and the "
    "FEWEST subtasks that, once done, satisfy the acceptance criteria. Decompose backward from the desired "
    "end state: a single well-scoped change is one subtask, and you add another only when it changes the end "
    "state or a later subtask depends on it. Give each subtask its dependency indices. Do not add bookkeeping "
    "subtasks (documentation, cleanup, or re-verification) that do not change the outcome - acceptance is "
    "verified separately.",
    "You are executing one subtask. Call tools as needed, or reply with the final result text.",
    "You are a critic. Reflect briefly on what is blocking progress and how the plan should adapt.",
    "Judge whether the dispatched tools comply with the goal's constraints. Call verdict.",
    "You are a strict acceptance critic. Decide whether the gathered evidence shows the goal's acceptance "
    "criteria are met, then call verdict with satisfied set accordingly. When the goal is verified by running "
    "tests, treat the criteria as met only if the agent's most recent test run reports success (for cargo: "
    "exit code 0 and a \"test result: ok\" line with 0 failed). If the evidence is missing, stale, or shows "
    "any failure, set satisfied false.",
    "You are a discovery proposal operator. Given a goal and the best-known artifacts, propose new candidate "
    "artifacts that may score higher. Call the propose tool once per candidate. If you cannot call a tool, "
    "reply with ONLY a JSON array of artifacts and no prose or code fences; each artifact is a complete "
    "solution object an external checker can validate.",
};

std::string lower_hex(const Blake3Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (uint8_t byte : digest) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xF]);
  }
  return out;
}

}  // namespace

std::string_view prompt_id_name(PromptId id) { return kNames[static_cast<size_t>(id)]; }

std::optional<PromptId> prompt_id_from_name(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<PromptId>(i);
  }
  return std::nullopt;
}

std::string_view shipped_prompt(PromptId id) { return kShipped[static_cast<size_t>(id)]; }

void PromptLibrary::set(PromptId id, std::string text, uint32_t version) {
  overrides_[static_cast<size_t>(id)] = PromptOverride{std::move(text), version};
}

ResolvedPrompt PromptLibrary::resolve(PromptId id) const {
  ResolvedPrompt out;
  out.id = id;
  if (const auto& custom = override_of(id)) {
    out.text = custom->text;
    out.version = custom->version;
    out.is_override = true;
  } else {
    out.text = std::string(shipped_prompt(id));
    out.version = 1;
    out.is_override = false;
  }
  out.hash = lower_hex(blake3(out.text.data(), out.text.size()));
  return out;
}

}  // namespace dz::ai
