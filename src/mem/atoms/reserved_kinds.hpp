// The atom kinds the agent runtime keeps its own records under and reads
// back by kind, trusting them as its own: the plan's tasks and goal statuses
// (worked and reported), recorded LLM calls (replayed), the audit chain and
// the self-model chain (their integrity), and discovery's candidates and
// verified artifacts (ranked). No other writer may store them: an MCP client,
// a Python memory call or a model's memory tool storing a "task" or an
// "llm_trace" would forge the runtime's records. Only atoms marked
// `agent_record` (AtomInput), which the belief graph alone sets, may carry
// them; every write path refuses the rest in AtomInput::validate.
//
// The graph's other kinds (goal, evidence, reflection, hypothesis) stay open
// to every writer: they are common words for a client's own notes, and the
// runtime reaches its own atoms of those kinds through ids and edges from
// the records above.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace dz::mem {

inline constexpr std::array<std::string_view, 8> kAgentRecordKinds = {
    "audit", "candidate", "goal_status", "llm_trace", "self_model", "task", "verified_construction", "verified_lemma"};

inline bool is_agent_record_kind(std::string_view kind) {
  return std::ranges::find(kAgentRecordKinds, kind) != kAgentRecordKinds.end();
}

// How every refusal of a reserved kind ends (an InvalidData text), so that a
// server can answer it as the client's fault: "kind '{}' is reserved for the
// agent runtime's own records" for a new atom, "atom {} is of kind '{}',
// reserved for the agent runtime's own records" for a payload update.
inline constexpr std::string_view kReservedKindRefusal = "reserved for the agent runtime's own records";

}  // namespace dz::mem
