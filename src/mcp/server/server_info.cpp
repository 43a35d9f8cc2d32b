#include "mcp/server/server_info.hpp"

#include "mcp/protocol/jsonrpc.hpp"
#include "mcp/server/metadata.hpp"

namespace dz::mcp {

using json::JsonValue;

JsonValue server_info_json() { return json_object({{"name", json_str(kServerName)}, {"version", json_str(kServerVersion)}}); }

JsonValue server_capabilities_json() {
  return json_object({{"resources", JsonValue::object()}, {"tools", JsonValue::object()}});
}

Result<std::string, std::string> validate_initialize_params(const JsonValue& request) {
  const JsonValue* params = request.is_object() ? request.as_object().find("params") : nullptr;
  if (params == nullptr || !params->is_object()) return fail(std::string("initialize params must be an object"));
  const json::JsonObject& p = params->as_object();
  const JsonValue* version = p.find("protocolVersion");
  if (version == nullptr || !version->is_string()) return fail(std::string("initialize requires a protocol version"));
  const JsonValue* capabilities = p.find("capabilities");
  if (capabilities == nullptr || !capabilities->is_object())
    return fail(std::string("initialize requires client capabilities"));
  const JsonValue* info = p.find("clientInfo");
  if (info == nullptr || !validate_client_info(*info))
    return fail(std::string("initialize requires client info with string name and version fields"));
  return version->as_string();
}

std::string_view negotiate_protocol_version(std::string_view requested) {
  return requested == "2025-06-18" ? "2025-06-18" : "2025-11-25";
}

JsonValue initialize_result(std::string_view protocol_version) {
  return json_object({{"protocolVersion", json_str(protocol_version)},
                      {"capabilities", server_capabilities_json()},
                      {"serverInfo", server_info_json()}});
}

JsonValue discover_result() {
  json::JsonArray versions;
  for (std::string_view v : kSupportedProtocolVersions) versions.push_back(json_str(v));
  return json_object({{"supportedVersions", JsonValue::array(std::move(versions))},
                      {"capabilities", server_capabilities_json()},
                      {"instructions", json_str(kServerInstructions)}});
}

}  // namespace dz::mcp
