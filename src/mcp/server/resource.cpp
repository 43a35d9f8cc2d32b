#include "mcp/server/resource.hpp"

#include <cstdio>

#include "mcp/protocol/jsonrpc.hpp"
#include "mcp/server/diagnostics.hpp"
#include "mcp/server/memory/memory_tools.hpp"

namespace dz::mcp {

using json::JsonValue;

namespace {

constexpr ResourceSlot kResourceSlots[] = {
    {"memory://atom/{id}", memory::make_atom_resource},
};

std::vector<std::unique_ptr<McpResource>> build_resource_registry() {
  std::vector<std::unique_ptr<McpResource>> handlers;
  for (const ResourceSlot& slot : kResourceSlots)
    if (slot.make != nullptr) handlers.push_back(slot.make());
  return handlers;
}

const std::vector<std::unique_ptr<McpResource>>& resource_registry() {
  static const std::vector<std::unique_ptr<McpResource>> registry = build_resource_registry();
  return registry;
}

}  // namespace

std::span<const ResourceSlot> resource_registration_table() { return kResourceSlots; }

std::vector<ResourceTemplate> list_resource_templates() {
  std::vector<ResourceTemplate> out;
  for (const auto& handler : resource_registry()) out.push_back(handler->resource_template());
  return out;
}

JsonValue resource_templates_json(const std::vector<ResourceTemplate>& templates) {
  json::JsonArray out;
  for (const ResourceTemplate& t : templates)
    out.push_back(json_object({{"uriTemplate", json_str(t.uri_template)},
                               {"name", json_str(t.name)},
                               {"description", json_str(t.description)},
                               {"mimeType", json_str(t.mime_type)}}));
  return JsonValue::array(std::move(out));
}

Result<std::vector<ResourceContents>, ResourceError> read_resource(const ServerContext& context, std::string_view uri) {
  for (const auto& handler : resource_registry()) {
    ResourceReadOutcome outcome = handler->read(context, uri);
    if (std::holds_alternative<NotHandled>(outcome)) continue;
    if (auto* error = std::get_if<ResourceError>(&outcome)) return fail(std::move(*error));
    return std::get<std::vector<ResourceContents>>(std::move(outcome));
  }
  return fail(ResourceError{ResourceError::Kind::InvalidParams, "no resource handles uri: " + std::string(uri)});
}

JsonValue resource_contents_json(const std::vector<ResourceContents>& contents) {
  json::JsonArray out;
  for (const ResourceContents& c : contents)
    out.push_back(json_object({{"uri", json_str(c.uri)}, {"mimeType", json_str(c.mime_type)}, {"text", json_str(c.text)}}));
  return JsonValue::array(std::move(out));
}

JsonValue resource_error_response(JsonValue id, std::string_view uri, bool modern, ResourceError error) {
  using Kind = ResourceError::Kind;
  switch (error.kind) {
    case Kind::NotFound:
    case Kind::InvalidParams: {
      if (modern)
        return jsonrpc_error_response(std::move(id), code::kInvalidParams, std::move(error.message),
                                      json_object({{"uri", json_str(uri)}}));
      const int64_t c = error.kind == Kind::NotFound ? code::kResourceNotFound : code::kInvalidParams;
      return jsonrpc_error_response(std::move(id), c, std::move(error.message));
    }
    case Kind::Internal:
      return jsonrpc_error_response(std::move(id), code::kInternalError, std::move(error.message));
    case Kind::Failure:
      break;
  }
  diagnostic("internal resource failure: " + error.message);
  return jsonrpc_error_response(std::move(id), code::kInternalError, "internal resource error");
}

}  // namespace dz::mcp
