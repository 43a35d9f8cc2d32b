// Resources: stored atoms are read by URI through handlers, each owning a
// URI scheme. The registry is built once per process; the atom handler fills
// its slot when the memory tools are built, until then no URI is handled.
#pragma once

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

struct ResourceTemplate {
  std::string_view uri_template;
  std::string_view name;
  std::string_view description;
  std::string_view mime_type;
};

struct ResourceContents {
  std::string uri;
  std::string_view mime_type;
  std::string text;
};

// A failed read. NotFound and InvalidParams are the client's to fix;
// Internal carries a message for the client; Failure carries an engine error
// whose text goes only to standard error.
struct ResourceError {
  enum class Kind : uint8_t { NotFound = 0, InvalidParams = 1, Internal = 2, Failure = 3 };
  Kind kind;
  std::string message;  // the display text of the error value for Failure
};

// Not handled (the URI is another handler's), the contents, or an error.
struct NotHandled {};
using ResourceReadOutcome = std::variant<NotHandled, std::vector<ResourceContents>, ResourceError>;

class McpResource {
 public:
  virtual ~McpResource() = default;
  virtual ResourceTemplate resource_template() const = 0;
  virtual ResourceReadOutcome read(const ServerContext& context, std::string_view uri) const = 0;
};

struct ResourceSlot {
  std::string_view uri_template;
  std::unique_ptr<McpResource> (*make)();
};

std::span<const ResourceSlot> resource_registration_table();

std::vector<ResourceTemplate> list_resource_templates();
json::JsonValue resource_templates_json(const std::vector<ResourceTemplate>& templates);

// The first handler that takes the URI decides; none: InvalidParams
// "no resource handles uri: {}".
Result<std::vector<ResourceContents>, ResourceError> read_resource(const ServerContext& context, std::string_view uri);
json::JsonValue resource_contents_json(const std::vector<ResourceContents>& contents);

// The error response of a failed read; legacy and modern requests differ for
// NotFound (-32002 vs -32602 with the uri as data) and InvalidParams (data).
json::JsonValue resource_error_response(json::JsonValue id, std::string_view uri, bool modern, ResourceError error);

}  // namespace dz::mcp
