// JSON-RPC 2.0 response objects. Objects keep their members sorted, so an
// error reads {"error":{"code":..,"data":..,"message":..},"id":..,"jsonrpc":"2.0"}
// and a success {"id":..,"jsonrpc":"2.0","result":..} on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_value.hpp"

namespace dz::mcp {

namespace code {
inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kInvalidRequest = -32600;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kInternalError = -32603;
inline constexpr int64_t kUnsupportedProtocolVersion = -32022;
inline constexpr int64_t kResourceNotFound = -32002;
inline constexpr int64_t kRateLimited = -31999;
inline constexpr int64_t kServerBusy = -31998;
}  // namespace code

json::JsonValue jsonrpc_error_response(json::JsonValue id, int64_t error_code, std::string message,
                                       std::optional<json::JsonValue> data = std::nullopt);

json::JsonValue jsonrpc_result_response(json::JsonValue id, json::JsonValue result);

// -31998 "server is busy" with the admission limits and the reason.
json::JsonValue server_busy_error(json::JsonValue id, std::string_view reason);

// Shorthands for building objects from a list of members.
json::JsonValue json_object(std::initializer_list<std::pair<const char*, json::JsonValue>> members);
inline json::JsonValue json_str(std::string_view s) { return json::JsonValue::string(std::string(s)); }

}  // namespace dz::mcp
