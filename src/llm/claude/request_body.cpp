#include <string>
#include <utility>

#include "llm/claude/anthropic_client.hpp"
#include "llm/lib/canonical.hpp"
#include "llm/lib/decimal.hpp"

namespace dz::llm {

namespace {

using json::JsonArray;
using json::JsonObject;
using json::JsonValue;

JsonValue str(std::string s) { return JsonValue::string(std::move(s)); }

JsonValue obj(std::vector<json::JsonMember> members) {
  return JsonValue::object(JsonObject::from_members(std::move(members)));
}

JsonValue message_entry(const CompletionMessage& m) {
  if (const auto* u = std::get_if<UserMessage>(&m.body)) return obj({{"role", str("user")}, {"content", str(u->content)}});
  if (const auto* a = std::get_if<AssistantMessage>(&m.body)) {
    JsonArray blocks;
    if (!a->content.empty()) blocks.push_back(obj({{"type", str("text")}, {"text", str(a->content)}}));
    for (const ToolCall& c : a->tool_calls) {
      blocks.push_back(obj({{"type", str("tool_use")}, {"id", str(c.id)}, {"name", str(c.name)}, {"input", c.arguments}}));
    }
    return obj({{"role", str("assistant")}, {"content", JsonValue::array(std::move(blocks))}});
  }
  const auto& t = std::get<ToolMessage>(m.body);
  JsonArray result;
  result.push_back(obj({{"type", str("tool_result")},
                        {"tool_use_id", str(t.call_id)},
                        {"content", str(t.content)},
                        {"is_error", JsonValue::boolean(t.is_error)}}));
  return obj({{"role", str("user")}, {"content", JsonValue::array(std::move(result))}});
}

}  // namespace

bool anthropic_model_takes_temperature(std::string_view model) {
  if (model.starts_with("claude-fable-")) return false;
  constexpr std::string_view kOpus4 = "claude-opus-4-";
  if (!model.starts_with(kOpus4)) return true;
  std::string_view version = model.substr(kOpus4.size());
  version = version.substr(0, version.find('-'));
  std::optional<uint64_t> n = parse_plus_u64(version);
  return !(n && *n <= UINT32_MAX && *n > 6);
}

JsonValue anthropic_request_body(const CompletionRequest& r, std::string_view model) {
  JsonObject body;
  body.set("model", str(std::string(model)));
  body.set("max_tokens", JsonValue::from_u64(r.max_tokens.value_or(4096)));

  std::string system;
  JsonArray messages;
  for (const CompletionMessage& m : r.messages) {
    if (const auto* s = std::get_if<SystemMessage>(&m.body)) {
      if (!system.empty()) system += '\n';
      system += s->content;
      continue;
    }
    messages.push_back(message_entry(m));
  }
  body.set("messages", JsonValue::array(std::move(messages)));
  if (!system.empty()) body.set("system", str(std::move(system)));

  if (!r.tools.empty()) {
    JsonArray tools;
    for (const ToolSpec& t : r.tools) {
      tools.push_back(obj({{"name", str(t.name)}, {"description", str(t.description)}, {"input_schema", t.input_schema}}));
    }
    body.set("tools", JsonValue::array(std::move(tools)));
    switch (r.tool_choice.kind) {
      case ToolChoice::Kind::Auto: break;
      case ToolChoice::Kind::Any: body.set("tool_choice", obj({{"type", str("any")}})); break;
      case ToolChoice::Kind::Tool:
        body.set("tool_choice", obj({{"type", str("tool")}, {"name", str(r.tool_choice.name)}}));
        break;
    }
  }
  if (r.temperature && anthropic_model_takes_temperature(model)) body.set("temperature", f32_json(*r.temperature));
  if (r.effort || r.output_schema) {
    JsonObject config;
    if (r.effort) config.set("effort", str(std::string(reasoning_effort_text(*r.effort))));
    if (r.output_schema) config.set("format", obj({{"type", str("json_schema")}, {"schema", *r.output_schema}}));
    body.set("output_config", JsonValue::object(std::move(config)));
  }
  if (!r.stop.empty()) {
    JsonArray stop;
    for (const std::string& t : r.stop) stop.push_back(str(t));
    body.set("stop_sequences", JsonValue::array(std::move(stop)));
  }
  return JsonValue::object(std::move(body));
}

}  // namespace dz::llm
