#include <string>
#include <utility>

#include "llm/lib/canonical.hpp"
#include "llm/openai/openai_client.hpp"

namespace dz::llm {

namespace {

using json::JsonArray;
using json::JsonObject;
using json::JsonValue;

JsonValue str(std::string s) { return JsonValue::string(std::move(s)); }

JsonValue obj(std::vector<json::JsonMember> members) {
  return JsonValue::object(JsonObject::from_members(std::move(members)));
}

JsonValue function_call(const ToolCall& call) {
  std::string arguments;
  append_compact_json(arguments, call.arguments);
  return obj({{"id", str(call.id)},
              {"type", str("function")},
              {"function", obj({{"name", str(call.name)}, {"arguments", str(std::move(arguments))}})}});
}

struct MessageBody {
  JsonValue operator()(const SystemMessage& m) const { return obj({{"role", str("system")}, {"content", str(m.content)}}); }
  JsonValue operator()(const UserMessage& m) const { return obj({{"role", str("user")}, {"content", str(m.content)}}); }
  JsonValue operator()(const AssistantMessage& m) const {
    JsonObject o;
    o.set("role", str("assistant"));
    o.set("content", m.content.empty() ? JsonValue::null() : str(m.content));
    if (!m.tool_calls.empty()) {
      JsonArray calls;
      for (const ToolCall& c : m.tool_calls) calls.push_back(function_call(c));
      o.set("tool_calls", JsonValue::array(std::move(calls)));
    }
    return JsonValue::object(std::move(o));
  }
  JsonValue operator()(const ToolMessage& m) const {
    return obj({{"role", str("tool")}, {"tool_call_id", str(m.call_id)}, {"content", str(m.content)}});
  }
};

std::string effort_refusal(const OpenAiSettings& s, ReasoningEffort effort, std::string_view profile) {
  std::string t = s.provider;
  t += ": request effort=";
  t += reasoning_effort_text(effort);
  t += " is not supported by model ";
  t += s.model;
  t += " under profile ";
  t += profile;
  return t;
}

}  // namespace

Result<JsonValue, LlmClientError> openai_request_body(const CompletionRequest& r, const OpenAiSettings& s) {
  JsonObject body;
  body.set("model", str(s.model));
  JsonArray messages;
  messages.reserve(r.messages.size());
  for (const CompletionMessage& m : r.messages) messages.push_back(std::visit(MessageBody{}, m.body));
  body.set("messages", JsonValue::array(std::move(messages)));

  if (!r.tools.empty()) {
    JsonArray tools;
    for (const ToolSpec& t : r.tools) {
      tools.push_back(obj({{"type", str("function")},
                           {"function", obj({{"name", str(t.name)},
                                             {"description", str(t.description)},
                                             {"parameters", t.input_schema}})}}));
    }
    body.set("tools", JsonValue::array(std::move(tools)));
    switch (r.tool_choice.kind) {
      case ToolChoice::Kind::Auto: break;
      case ToolChoice::Kind::Any: body.set("tool_choice", str("required")); break;
      case ToolChoice::Kind::Tool:
        body.set("tool_choice",
                 obj({{"type", str("function")}, {"function", obj({{"name", str(r.tool_choice.name)}})}}));
        break;
    }
  }
  if (r.max_tokens) body.set(s.max_tokens_field, JsonValue::from_u64(*r.max_tokens));
  if (r.temperature) body.set("temperature", f32_json(*r.temperature));
  if (r.seed) body.set("seed", JsonValue::from_u64(*r.seed));
  if (!r.stop.empty()) {
    JsonArray stop;
    for (const std::string& t : r.stop) stop.push_back(str(t));
    body.set("stop", JsonValue::array(std::move(stop)));
  }

  if (!r.effort) {
    if (s.reasoning_effort) body.set("reasoning_effort", str(*s.reasoning_effort));
  } else if (!s.request_effort) {
    return fail(LlmClientError::unsupported(effort_refusal(s, *r.effort, "unsupported")));
  } else if (*r.effort == ReasoningEffort::Max) {
    return fail(LlmClientError::unsupported(effort_refusal(s, *r.effort, "reasoning-effort-low-medium-high-v1")));
  } else if (s.reasoning_effort) {
    return fail(LlmClientError::unsupported(s.provider +
                                            ": request effort cannot override the client's fixed reasoning_effort"));
  } else {
    body.set("reasoning_effort", str(std::string(reasoning_effort_text(*r.effort))));
  }

  if (r.output_schema) {
    if (!s.structured_outputs)
      return fail(LlmClientError::unsupported(s.provider + ": strict output_schema is not supported by this client"));
    body.set("response_format",
             obj({{"type", str("json_schema")},
                  {"json_schema", obj({{"name", str("vantrel_structured_output")},
                                       {"strict", JsonValue::boolean(true)},
                                       {"schema", *r.output_schema}})}}));
  }
  return JsonValue::object(std::move(body));
}

}  // namespace dz::llm
