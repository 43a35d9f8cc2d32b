#include "ai/propose/proposer_requests.hpp"

#include <fmt/format.h>

#include "ai/tools/tool_text.hpp"
#include "json/json_reader.hpp"
#include "json/json_writer.hpp"

namespace dz::ai {
namespace {

constexpr std::string_view kProposeToolDescription =
    "Propose one candidate solution artifact for the external checker to score. Call once per candidate.";

constexpr std::string_view kProposeToolMode =
    "Goal: {}\nBest-known artifacts (mutate or improve on these): {}\nCall the propose tool once per candidate "
    "artifact.";
constexpr std::string_view kProposePlainMode =
    "Goal: {}\nBest-known artifacts (mutate or improve on these): {}\nImmediately output candidate objects in the "
    "required JSON schema (an object with a \"candidates\" array). Use minimal reasoning: propose quick heuristic "
    "mutations. Do NOT attempt to verify or optimize your candidates - an external checker validates every one of "
    "them.";
constexpr std::string_view kRepairToolMode =
    "Goal: {}\nThis candidate was REJECTED by the checker:\n{}\nRejection reason: {}\nFix the specific error and call "
    "the propose tool once with a corrected candidate.";
constexpr std::string_view kRepairPlainMode =
    "Goal: {}\nThis candidate was REJECTED by the checker:\n{}\nRejection reason: {}\nFix the specific error and "
    "immediately output corrected candidate objects in the required JSON schema. Do NOT re-verify your fix - the "
    "external checker re-validates every candidate.";

llm::CompletionRequest request_for(const ProposerSettings& settings, std::string_view system, std::string user) {
  llm::CompletionRequest request;
  request.messages.push_back(llm::CompletionMessage::system(std::string(system)));
  request.messages.push_back(llm::CompletionMessage::user(std::move(user)));
  if (settings.plain_json) {
    request.tool_choice = llm::ToolChoice::automatic();
    request.effort = llm::ReasoningEffort::Low;
    request.output_schema = candidates_schema(settings.artifact_schema);
  } else {
    request.tools.push_back(propose_tool_spec(settings.artifact_schema));
    request.tool_choice = llm::ToolChoice::any();
  }
  request.max_tokens = settings.max_tokens;
  request.temperature = settings.temperature;
  return request;
}

void add_candidate(std::vector<ProposalCandidate>& out, json::JsonValue artifact) {
  out.push_back(ProposalCandidate{"proposed", std::move(artifact)});
}

}  // namespace

llm::ToolSpec propose_tool_spec(const json::JsonValue& artifact_schema) {
  return llm::ToolSpec{"propose", std::string(kProposeToolDescription), artifact_schema};
}

json::JsonValue candidates_schema(const json::JsonValue& artifact_schema) {
  json::JsonObject candidates;
  candidates.set("type", json::JsonValue::string("array"));
  candidates.set("items", artifact_schema);
  json::JsonObject properties;
  properties.set("candidates", json::JsonValue::object(std::move(candidates)));
  json::JsonObject schema;
  schema.set("type", json::JsonValue::string("object"));
  schema.set("properties", json::JsonValue::object(std::move(properties)));
  schema.set("required", json::JsonValue::array({json::JsonValue::string("candidates")}));
  schema.set("additionalProperties", json::JsonValue::boolean(false));
  return json::JsonValue::object(std::move(schema));
}

llm::CompletionRequest proposal_request(const ProposerSettings& settings, std::string_view system,
                                        std::string_view goal_prompt, std::span<const Elite> elites) {
  json::JsonArray artifacts;
  artifacts.reserve(elites.size());
  for (const Elite& elite : elites) artifacts.push_back(elite.artifact);
  std::string elites_text = json::render_json(json::JsonValue::array(std::move(artifacts))).value_or("[]");
  std::string user = settings.plain_json
                         ? fmt::format(fmt::runtime(kProposePlainMode), goal_prompt, elites_text)
                         : fmt::format(fmt::runtime(kProposeToolMode), goal_prompt, elites_text);
  return request_for(settings, system, std::move(user));
}

llm::CompletionRequest repair_request(const ProposerSettings& settings, std::string_view system,
                                      std::string_view goal_prompt, const RejectedCandidate& rejected) {
  std::string rejected_text = json::render_json(rejected.artifact).value_or("{}");
  std::string user =
      settings.plain_json
          ? fmt::format(fmt::runtime(kRepairPlainMode), goal_prompt, rejected_text, rejected.reason)
          : fmt::format(fmt::runtime(kRepairToolMode), goal_prompt, rejected_text, rejected.reason);
  return request_for(settings, system, std::move(user));
}

std::optional<std::string_view> first_bracket_group(std::string_view text) {
  bool in_string = false;
  bool escaped = false;
  size_t depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (depth == 0) start = i;
      ++depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      if (--depth == 0) return text.substr(start, i - start + 1);
    }
  }
  return std::nullopt;
}

std::vector<ProposalCandidate> extract_proposed_candidates(const llm::CompletionResponse& response) {
  std::vector<ProposalCandidate> out;
  if (!response.tool_calls.empty()) {
    for (const llm::ToolCall& call : response.tool_calls) add_candidate(out, call.arguments);
    return out;
  }
  std::string_view text = trim_white_space(response.content);
  if (text.empty()) return out;
  std::optional<std::string_view> group = first_bracket_group(text);
  if (!group) return out;
  auto parsed = json::json_from_str(*group);
  if (!parsed) return out;
  json::JsonValue value = std::move(parsed).value();
  if (value.is_array()) {
    for (json::JsonValue& item : value.as_array()) add_candidate(out, std::move(item));
    return out;
  }
  const json::JsonObject& object = value.as_object();
  if (object.size() == 1 && object.members().front().first == "candidates") {
    json::JsonValue inner = object.members().front().second;
    if (inner.is_array()) {
      for (json::JsonValue& item : inner.as_array()) add_candidate(out, std::move(item));
    } else {
      add_candidate(out, std::move(inner));
    }
    return out;
  }
  add_candidate(out, std::move(value));
  return out;
}

}  // namespace dz::ai
