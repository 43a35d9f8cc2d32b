#include "mcp/server/tool.hpp"

#include <mutex>
#include <stdexcept>

#include <absl/container/flat_hash_map.h>

#include "json/json_writer.hpp"
#include "mcp/protocol/jsonrpc.hpp"
#include "mcp/server/memory/memory_tools.hpp"

namespace dz::mcp {

using json::JsonObject;
using json::JsonValue;

namespace {

constexpr std::string_view kSchemaUri = "https://json-schema.org/draft/2020-12/schema";

// The listing order. The memory tools fill their slots as they are built.
constexpr ToolSlot kToolSlots[] = {
    {"mem_recall", memory::make_mem_recall_tool},
    {"mem_fetch", memory::make_mem_fetch_tool},
    {"mem_get", memory::make_mem_get_tool},
    {"mem_edges", memory::make_mem_edges_tool},
    {"mem_profile", memory::make_mem_profile_tool},
    {"mem_summarize", memory::make_mem_summarize_tool},
    {"mem_verify", memory::make_mem_verify_tool},
    {"mem_remember", memory::make_mem_remember_tool},
    {"mem_remember_batch", memory::make_mem_remember_batch_tool},
    {"mem_update", memory::make_mem_update_tool},
    {"mem_link", memory::make_mem_link_tool},
    {"mem_unlink", memory::make_mem_unlink_tool},
    {"mem_evolve", memory::make_mem_evolve_tool},
    {"mem_evict", memory::make_mem_evict_tool},
    {"mem_forget", memory::make_mem_forget_tool},
};

struct McpToolRegistry {
  std::vector<std::string_view> names;
  absl::flat_hash_map<std::string, std::unique_ptr<McpTool>> tools;
};

// Constructed on first use, so a test program may add its tools while its
// own statics are initialised.
struct TestingTools {
  std::mutex mu;
  std::function<std::vector<std::unique_ptr<McpTool>>()> make;
};
TestingTools& testing_tools() {
  static TestingTools tools;
  return tools;
}

void add_tool(McpToolRegistry& registry, std::unique_ptr<McpTool> tool) {
  std::string_view name = tool->name();
  registry.names.push_back(name);
  registry.tools.emplace(std::string(name), std::move(tool));
}

McpToolRegistry build_tool_registry() {
  McpToolRegistry registry;
  for (const ToolSlot& slot : kToolSlots)
    if (slot.make != nullptr) add_tool(registry, slot.make());
  TestingTools& testing = testing_tools();
  std::lock_guard lock(testing.mu);
  if (testing.make)
    for (auto& tool : testing.make()) add_tool(registry, std::move(tool));
  return registry;
}

// Built once, by whichever of tools/list and tools/call comes first.
const McpToolRegistry& tool_registry() {
  static const McpToolRegistry registry = build_tool_registry();
  return registry;
}

JsonValue add_schema_uri(JsonValue schema) {
  if (!schema.is_object()) throw std::logic_error("tool schemas are JSON objects");
  schema.as_object().set("$schema", JsonValue::string(std::string(kSchemaUri)));
  return schema;
}

JsonValue annotations_json(const ToolAnnotations& a) {
  JsonObject o;
  auto put = [&](const char* key, const std::optional<bool>& hint) {
    if (hint) o.set(key, JsonValue::boolean(*hint));
  };
  put("readOnlyHint", a.read_only_hint);
  put("destructiveHint", a.destructive_hint);
  put("idempotentHint", a.idempotent_hint);
  put("openWorldHint", a.open_world_hint);
  return JsonValue::object(std::move(o));
}

std::string compact_text(const JsonValue& value) {
  auto text = json::render_json(value);
  if (!text) throw std::logic_error("result body serializes");
  return std::move(*text);
}

}  // namespace

std::vector<ResourceLink> McpTool::resource_links(const ToolContext&, const JsonValue&) const { return {}; }

ToolOutput ToolOutput::from_json(JsonValue value) {
  ToolOutput out;
  out.content.push_back(TextContent{compact_text(value)});
  out.structured_content = std::move(value);
  out.is_error = false;
  return out;
}

std::span<const ToolSlot> tool_registration_table() { return kToolSlots; }

void add_tools_for_testing(std::function<std::vector<std::unique_ptr<McpTool>>()> make) {
  TestingTools& testing = testing_tools();
  std::lock_guard lock(testing.mu);
  testing.make = std::move(make);
}

std::optional<std::string> check_list_params(const JsonValue& request) {
  const JsonValue* params = request.is_object() ? request.as_object().find("params") : nullptr;
  if (params != nullptr && params->is_object() && params->as_object().find("cursor"))
    return "this list does not accept a cursor";
  return std::nullopt;
}

std::vector<ToolDefinition> list_tool_definitions() {
  const McpToolRegistry& registry = tool_registry();
  std::vector<ToolDefinition> out;
  out.reserve(registry.names.size());
  for (std::string_view name : registry.names) {
    auto it = registry.tools.find(std::string(name));
    if (it == registry.tools.end()) throw std::logic_error("no entry found for key");
    ToolDefinition d = it->second->definition();
    d.input_schema = add_schema_uri(std::move(d.input_schema));
    if (d.output_schema) d.output_schema = add_schema_uri(std::move(*d.output_schema));
    out.push_back(std::move(d));
  }
  return out;
}

JsonValue tool_definitions_json(const std::vector<ToolDefinition>& definitions) {
  json::JsonArray tools;
  tools.reserve(definitions.size());
  for (const ToolDefinition& d : definitions) {
    JsonObject o;
    o.set("name", json_str(d.name));
    o.set("description", json_str(d.description));
    o.set("inputSchema", d.input_schema);
    o.set("annotations", annotations_json(d.annotations));
    if (d.output_schema) o.set("outputSchema", *d.output_schema);
    tools.push_back(JsonValue::object(std::move(o)));
  }
  return JsonValue::array(std::move(tools));
}

Result<ToolOutput, ToolCallFailure> handle_tools_call(const ToolContext& context, const JsonValue& request) {
  const JsonValue* params = request.is_object() ? request.as_object().find("params") : nullptr;
  const JsonValue* name = nullptr;
  if (params != nullptr && params->is_object()) name = params->as_object().find("name");
  if (name == nullptr || !name->is_string()) return fail(ToolCallFailure{false, "tools/call requires a tool name"});
  JsonValue arguments = JsonValue::object();
  if (const JsonValue* given = params->as_object().find("arguments")) {
    if (!given->is_object()) return fail(ToolCallFailure{false, "tools/call arguments must be an object"});
    arguments = *given;
  }
  const McpToolRegistry& registry = tool_registry();
  auto it = registry.tools.find(name->as_string());
  if (it == registry.tools.end()) return fail(ToolCallFailure{false, "unknown tool: " + name->as_string()});
  const McpTool& tool = *it->second;
  Result<JsonValue, McpToolError> outcome = tool.call(context, std::move(arguments));
  if (!outcome) {
    McpToolError& error = outcome.error();
    if (error.kind == McpToolErrorKind::Internal) return fail(ToolCallFailure{true, std::move(error.message)});
    ToolOutput out;
    out.content.push_back(TextContent{std::move(error.message)});
    out.is_error = true;
    return out;
  }
  std::vector<ResourceLink> links = tool.resource_links(context, *outcome);
  if (links.empty()) return ToolOutput::from_json(std::move(*outcome));
  ToolOutput out;
  out.content.push_back(TextContent{compact_text(*outcome)});
  for (ResourceLink& link : links) out.content.push_back(std::move(link));
  out.structured_content = std::move(*outcome);
  out.is_error = false;
  return out;
}

bool tool_may_write(std::string_view name) {
  const McpToolRegistry& registry = tool_registry();
  auto it = registry.tools.find(std::string(name));
  if (it == registry.tools.end()) return false;
  return it->second->definition().annotations.read_only_hint != true;
}

JsonValue tool_call_result_json(const ToolOutput& output) {
  json::JsonArray content;
  content.reserve(output.content.size());
  for (const ContentEntry& entry : output.content) {
    JsonObject o;
    if (const auto* text = std::get_if<TextContent>(&entry)) {
      o.set("type", JsonValue::string("text"));
      o.set("text", JsonValue::string(text->text));
    } else {
      const auto& link = std::get<ResourceLink>(entry);
      o.set("type", JsonValue::string("resource_link"));
      o.set("uri", JsonValue::string(link.uri));
      o.set("name", JsonValue::string(link.name));
      if (link.description) o.set("description", JsonValue::string(*link.description));
      if (link.mime_type) o.set("mimeType", JsonValue::string(*link.mime_type));
    }
    content.push_back(JsonValue::object(std::move(o)));
  }
  JsonObject result;
  result.set("content", JsonValue::array(std::move(content)));
  if (output.structured_content) result.set("structuredContent", *output.structured_content);
  if (output.is_error) result.set("isError", JsonValue::boolean(*output.is_error));
  return JsonValue::object(std::move(result));
}

}  // namespace dz::mcp
