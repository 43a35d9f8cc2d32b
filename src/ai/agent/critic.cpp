#include "ai/agent/critic.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "json/json_reader.hpp"

namespace dz::ai {

llm::ToolSpec verdict_tool_spec() {
  static const json::JsonValue schema =
      json::json_from_str(
          R"({"properties":{"reason":{"type":"string"},"satisfied":{"type":"boolean"}},"required":["satisfied"],"type":"object"})")
          .value();
  return llm::ToolSpec{"verdict", "Return a structured verdict.", schema};
}

llm::CompletionRequest critic_request(std::string_view system, std::string user) {
  llm::CompletionRequest request;
  request.messages.push_back(llm::CompletionMessage::system(std::string(system)));
  request.messages.push_back(llm::CompletionMessage::user(std::move(user)));
  request.tools.push_back(verdict_tool_spec());
  request.tool_choice = llm::ToolChoice::tool("verdict");
  return request;
}

std::optional<CriticVerdict> read_verdict(const llm::CompletionResponse& response) {
  for (const llm::ToolCall& call : response.tool_calls) {
    if (call.name != "verdict") continue;
    if (!call.arguments.is_object()) return std::nullopt;
    const json::JsonValue* satisfied = call.arguments.as_object().find("satisfied");
    if (!satisfied || !satisfied->is_bool()) return std::nullopt;
    const json::JsonValue* reason = call.arguments.as_object().find("reason");
    return CriticVerdict{satisfied->as_bool(), reason && reason->is_string() ? reason->as_string() : std::string()};
  }
  return std::nullopt;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (unsigned char c : items[i]) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    out += '"';
  }
  out += ']';
  return out;
}

std::string constraint_critic_text(const std::vector<std::string>& constraints,
                                   const std::vector<std::string>& dispatched_tools) {
  return fmt::format("Constraints: {}\nDispatched tools: {}\nDo the tools comply with the constraints?",
                     debug_list(constraints), debug_list(dispatched_tools));
}

std::string acceptance_critic_text(std::string_view goal_prompt, const std::vector<std::string>& criteria,
                                   const std::vector<EvidenceEntry>& evidence) {
  std::string criteria_text = fmt::format("{}", fmt::join(criteria, "; "));
  std::string evidence_text;
  for (size_t i = 0; i < evidence.size(); ++i) {
    if (i > 0) evidence_text += '\n';
    evidence_text += fmt::format("--- {} ---\n{}", evidence[i].source, evidence[i].content);
  }
  if (evidence.empty()) evidence_text = "(no evidence gathered)";
  return fmt::format("Goal: {}\nAcceptance criteria: {}\nEvidence from the agent's actions:\n{}", goal_prompt,
                     criteria_text, evidence_text);
}

}  // namespace dz::ai
