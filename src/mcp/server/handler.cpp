#include "mcp/server/handler.hpp"

#include <limits>
#include <memory>

#include "core/scoped_cancel.hpp"
#include "mcp/protocol/jsonrpc.hpp"
#include "mcp/protocol/request_id.hpp"
#include "mcp/server/diagnostics.hpp"
#include "mcp/server/metadata.hpp"
#include "mcp/server/resource.hpp"
#include "mcp/server/server_info.hpp"
#include "mcp/server/tool.hpp"
#include "mem/limits/read_limits.hpp"
#include "sql/connection/read_budget.hpp"
#include "txn/types.hpp"

namespace dz::mcp {

using json::JsonObject;
using json::JsonValue;

namespace {

JsonValue error(const JsonValue& id, int64_t c, std::string message) {
  return jsonrpc_error_response(id, c, std::move(message));
}

JsonValue success(const JsonValue& id, JsonValue result, std::string_view method, bool modern) {
  return jsonrpc_result_response(id, decorate_modern_result(std::move(result), method, modern));
}

JsonValue dispatch(const ServerContext& context, const JsonValue& message, const std::string& method,
                   const JsonValue& id, bool modern) {
  if (method == "ping") {
    if (modern) return error(id, code::kMethodNotFound, "method not found: " + method);
    return success(id, JsonValue::object(), method, modern);
  }
  if (method == "initialize") {
    if (modern) return error(id, code::kMethodNotFound, "method not found: " + method);
    auto requested = validate_initialize_params(message);
    if (!requested) return error(id, code::kInvalidParams, std::move(requested).error());
    return success(id, initialize_result(negotiate_protocol_version(*requested)), method, modern);
  }
  if (method == "server/discover") return success(id, discover_result(), method, modern);
  const bool list = method == "tools/list" || method == "resources/list" || method == "resources/templates/list";
  if (list) {
    if (auto refused = check_list_params(message)) return error(id, code::kInvalidParams, std::move(*refused));
    if (method == "tools/list")
      return success(id, json_object({{"tools", tool_definitions_json(list_tool_definitions())}}), method, modern);
    if (method == "resources/list") return success(id, json_object({{"resources", JsonValue::array()}}), method, modern);
    return success(id, json_object({{"resourceTemplates", resource_templates_json(list_resource_templates())}}), method,
                   modern);
  }
  if (method == "tools/call") {
    auto output = handle_tools_call(context, message);
    if (!output) {
      if (!output.error().internal) return error(id, code::kInvalidParams, std::move(output.error().message));
      diagnostic("internal tool failure: " + output.error().message);
      return error(id, code::kInternalError, "internal server error");
    }
    return success(id, tool_call_result_json(*output), method, modern);
  }
  if (method == "resources/read") {
    const JsonValue* params = message.as_object().find("params");
    const JsonValue* uri = params != nullptr ? params->as_object().find("uri") : nullptr;
    if (uri == nullptr || !uri->is_string()) return error(id, code::kInvalidParams, "resources/read requires a uri");
    auto contents = read_resource(context, uri->as_string());
    if (!contents) return resource_error_response(id, uri->as_string(), modern, std::move(contents).error());
    return success(id, json_object({{"contents", resource_contents_json(*contents)}}), method, modern);
  }
  return error(id, code::kMethodNotFound, "method not found: " + method);
}

// The envelope checks, in order; the first failure answers.
std::optional<JsonValue> validate_and_dispatch(const ServerContext& context, const JsonValue& message) {
  if (!message.is_object()) return error(JsonValue::null(), code::kInvalidRequest, "invalid request: expected an object");
  const JsonObject& o = message.as_object();
  const JsonValue* id = o.find("id");
  const JsonValue early_id = id != nullptr && request_id_key(*id) ? *id : JsonValue::null();
  const JsonValue* jsonrpc = o.find("jsonrpc");
  if (jsonrpc == nullptr || !jsonrpc->is_string() || jsonrpc->as_string() != "2.0")
    return error(early_id, code::kInvalidRequest, "invalid request: jsonrpc must be 2.0");
  const JsonValue* method = o.find("method");
  if (method == nullptr || !method->is_string()) return error(early_id, code::kInvalidRequest, "invalid request: missing method");
  const JsonValue* params = o.find("params");
  if (params != nullptr && !params->is_object())
    return error(early_id, code::kInvalidRequest, "invalid request: params must be an object");
  if (id == nullptr) return std::nullopt;
  if (!request_id_key(*id))
    return error(JsonValue::null(), code::kInvalidRequest, "invalid request: id must be a string or integer");
  auto modern = validate_request_meta(message, method->as_string(), *id);
  if (!modern) return std::move(modern).error();
  if (auto refused = check_modern_call_params(message, method->as_string(), *modern))
    return error(*id, code::kInvalidParams, std::move(*refused));
  return dispatch(context, message, method->as_string(), *id, *modern);
}

}  // namespace

// The request's scopes live exactly as long as this call: they are gone
// again on every path out, a fault included.
void run_in_request_scopes(const ServerContext& context, const CancelFlag& cancel, uint64_t frame_limit,
                           const std::function<void()>& body) {
  core::ScopedCancel cancel_scope(context.database.get(), cancel.empty() ? CancelFlag::make() : cancel);
  const uint64_t half = std::max<uint64_t>(frame_limit / 2, 1);
  auto read_budget = std::make_shared<txn::ReadBudget>();
  read_budget->remaining.store(frame_limit > std::numeric_limits<uint64_t>::max() / 16
                                   ? std::numeric_limits<uint64_t>::max()
                                   : frame_limit * 16);
  read_budget->per_value_limit = half;
  // The memory engine's reads and the SQL reads beneath them draw on one
  // budget; what a request hands back is held to half a frame.
  auto output_budget = std::make_shared<txn::ReadBudget>();
  output_budget->remaining.store(half);
  output_budget->per_value_limit = half;
  mem::ReadLimitScope rows_scope(mem::ReadLimitKind::RowsRead, read_budget);
  mem::ReadLimitScope output_scope(mem::ReadLimitKind::ReturnedItems, std::move(output_budget));
  sql::ReadBudgetScope sql_scope(std::move(read_budget));
  body();
}

std::optional<JsonValue> handle_request(const ServerContext& context, const JsonValue& message, const CancelFlag& cancel,
                                        uint64_t frame_limit, const JsonValue& fallback_id) {
  try {
    std::optional<JsonValue> response;
    run_in_request_scopes(context, cancel, frame_limit, [&] { response = validate_and_dispatch(context, message); });
    return response;
  } catch (...) {
    diagnostic("request handler panicked");
    return jsonrpc_error_response(fallback_id, code::kInternalError, "internal server error");
  }
}

}  // namespace dz::mcp
