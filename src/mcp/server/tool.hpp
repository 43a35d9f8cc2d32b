// The interface through which the memory tools plug into the server, the
// process-wide registry that lists them in a fixed order, and tools/list and
// tools/call. Tools keep no state: a call gets everything through its
// context and arguments.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "json/json_value.hpp"
#include "mcp/server/server_context.hpp"

namespace dz::mcp {

// Absent hints are left out of the listing; false is written.
struct ToolAnnotations {
  std::optional<bool> read_only_hint;
  std::optional<bool> destructive_hint;
  std::optional<bool> idempotent_hint;
  std::optional<bool> open_world_hint;
};

struct ToolDefinition {
  std::string_view name;
  std::string_view description;
  json::JsonValue input_schema;
  ToolAnnotations annotations;
  std::optional<json::JsonValue> output_schema;
};

struct ResourceLink {
  std::string uri;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
};

struct TextContent {
  std::string text;
};

using ContentEntry = std::variant<TextContent, ResourceLink>;

struct ToolOutput {
  std::vector<ContentEntry> content;
  std::optional<json::JsonValue> structured_content;
  std::optional<bool> is_error;

  // One text entry with the value's compact text, the value as structured
  // content, not an error.
  static ToolOutput from_json(json::JsonValue value);
};

// A tool's failure. The first two kinds reach the client as a tool result
// with "isError" true; Internal becomes a JSON-RPC internal error and its
// message goes only to standard error.
enum class McpToolErrorKind : uint8_t { InvalidArguments = 0, OperationFailed = 1, Internal = 2 };

struct McpToolError {
  McpToolErrorKind kind;
  std::string message;
};

class McpTool {
 public:
  virtual ~McpTool() = default;
  virtual std::string_view name() const = 0;
  virtual ToolDefinition definition() const = 0;
  // `arguments` is always an object, the callee's own copy.
  virtual Result<json::JsonValue, McpToolError> call(const ToolContext& context, json::JsonValue arguments) const = 0;
  // Links to the resources a result names; none unless a tool says so.
  virtual std::vector<ResourceLink> resource_links(const ToolContext& context, const json::JsonValue& value) const;
};

// One slot of the fixed listing order; `make` is null for a tool that this
// build does not have yet, which the registry skips.
struct ToolSlot {
  std::string_view name;
  std::unique_ptr<McpTool> (*make)();
};

std::span<const ToolSlot> tool_registration_table();

// Tools appended after the fixed slots, for the test programs. Takes effect
// only when called before the registry's first use.
void add_tools_for_testing(std::function<std::vector<std::unique_ptr<McpTool>>()> make);

// -32602 "this list does not accept a cursor" when params has a "cursor"
// member, whatever its value.
std::optional<std::string> check_list_params(const json::JsonValue& request);

// Every registered tool's definition in registration order, with "$schema"
// added to its schemas.
std::vector<ToolDefinition> list_tool_definitions();
json::JsonValue tool_definitions_json(const std::vector<ToolDefinition>& definitions);

// A tools/call that did not produce a tool output: an invalid-params message
// (answered -32602) or an internal failure (logged, answered -32603).
struct ToolCallFailure {
  bool internal;
  std::string message;
};

Result<ToolOutput, ToolCallFailure> handle_tools_call(const ToolContext& context, const json::JsonValue& request);

// Whether a call of the named tool may change what is stored: every
// registered tool but those whose annotations say read-only. An unknown
// name runs nothing and changes nothing.
bool tool_may_write(std::string_view name);

json::JsonValue tool_call_result_json(const ToolOutput& output);

}  // namespace dz::mcp
