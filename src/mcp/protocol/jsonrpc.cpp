#include "mcp/protocol/jsonrpc.hpp"

#include <vector>

#include "mcp/protocol/in_flight.hpp"

namespace dz::mcp {

using json::JsonValue;

JsonValue json_object(std::initializer_list<std::pair<const char*, JsonValue>> members) {
  std::vector<json::JsonMember> list;
  list.reserve(members.size());
  for (const auto& [key, value] : members) list.emplace_back(key, value);
  return JsonValue::object(json::JsonObject::from_members(std::move(list)));
}

JsonValue jsonrpc_error_response(JsonValue id, int64_t error_code, std::string message,
                                 std::optional<JsonValue> data) {
  json::JsonObject error;
  error.set("code", JsonValue::from_i64(error_code));
  error.set("message", JsonValue::string(std::move(message)));
  if (data) error.set("data", std::move(*data));
  json::JsonObject response;
  response.set("error", JsonValue::object(std::move(error)));
  response.set("id", std::move(id));
  response.set("jsonrpc", JsonValue::string("2.0"));
  return JsonValue::object(std::move(response));
}

JsonValue jsonrpc_result_response(JsonValue id, JsonValue result) {
  json::JsonObject response;
  response.set("id", std::move(id));
  response.set("jsonrpc", JsonValue::string("2.0"));
  response.set("result", std::move(result));
  return JsonValue::object(std::move(response));
}

JsonValue server_busy_error(JsonValue id, std::string_view reason) {
  return jsonrpc_error_response(std::move(id), code::kServerBusy, "server is busy",
                                json_object({{"reason", json_str(reason)},
                                             {"maxPendingRequests", JsonValue::from_u64(kMaxPendingRequests)},
                                             {"maxPendingBytes", JsonValue::from_u64(kMaxPendingBytes)}}));
}

}  // namespace dz::mcp
