#include "mcp/server/metadata.hpp"

#include <stdexcept>

#include "mcp/protocol/jsonrpc.hpp"
#include "mcp/server/server_info.hpp"

namespace dz::mcp {

using json::JsonObject;
using json::JsonValue;

namespace {

constexpr std::string_view kVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kInfoKey = "io.modelcontextprotocol/clientInfo";
constexpr std::string_view kCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view kLogLevelKey = "io.modelcontextprotocol/logLevel";

bool is_marked(const JsonObject& meta) {
  return meta.find(kVersionKey) || meta.find(kInfoKey) || meta.find(kCapabilitiesKey);
}

// params._meta of a request with a non-empty params object, or null.
const JsonValue* find_meta(const JsonValue& request) {
  if (!request.is_object()) return nullptr;
  const JsonValue* params = request.as_object().find("params");
  if (params == nullptr || !params->is_object() || params->as_object().empty()) return nullptr;
  return params->as_object().find("_meta");
}

bool is_optional_object(const JsonObject& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  return v == nullptr || v->is_object();
}

bool is_optional_string(const JsonObject& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  return v == nullptr || v->is_string();
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alnum(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9'); }

bool valid_prefix_label(std::string_view label) {
  if (label.empty() || !is_ascii_letter(label.front()) || !is_ascii_alnum(label.back())) return false;
  for (char c : label)
    if (!is_ascii_alnum(c) && c != '-') return false;
  return true;
}

// "prefix/name": dot-separated labels, one slash, then a name of letters,
// digits, "-", "." and "_" that starts and ends alphanumeric.
bool valid_extension_identifier(std::string_view id) {
  const size_t slash = id.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view prefix = id.substr(0, slash);
  std::string_view name = id.substr(slash + 1);
  if (prefix.empty() || name.empty() || name.find('/') != std::string_view::npos) return false;
  for (;;) {
    const size_t dot = prefix.find('.');
    if (!valid_prefix_label(prefix.substr(0, dot))) return false;
    if (dot == std::string_view::npos) break;
    prefix.remove_prefix(dot + 1);
  }
  if (!is_ascii_alnum(name.front()) || !is_ascii_alnum(name.back())) return false;
  for (char c : name)
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

bool all_members_objects(const JsonObject& o) {
  for (const auto& [key, value] : o)
    if (!value.is_object()) return false;
  return true;
}

bool valid_icon(const JsonValue& icon) {
  if (!icon.is_object()) return false;
  const JsonObject& o = icon.as_object();
  const JsonValue* src = o.find("src");
  if (src == nullptr || !src->is_string() || !is_optional_string(o, "mimeType")) return false;
  if (const JsonValue* sizes = o.find("sizes")) {
    if (!sizes->is_array()) return false;
    for (const JsonValue& s : sizes->as_array())
      if (!s.is_string()) return false;
  }
  if (const JsonValue* theme = o.find("theme"))
    if (!theme->is_string() || (theme->as_string() != "light" && theme->as_string() != "dark")) return false;
  return true;
}

JsonValue invalid_params(const JsonValue& id, const char* message) {
  return jsonrpc_error_response(id, code::kInvalidParams, message);
}

}  // namespace

bool validate_client_capabilities(const JsonObject& c) {
  if (!is_optional_object(c, "roots")) return false;
  for (auto [key, inner] : {std::pair{"sampling", std::pair{"context", "tools"}},
                            std::pair{"elicitation", std::pair{"form", "url"}}}) {
    const JsonValue* v = c.find(key);
    if (v == nullptr) continue;
    if (!v->is_object() || !is_optional_object(v->as_object(), inner.first) ||
        !is_optional_object(v->as_object(), inner.second))
      return false;
  }
  if (const JsonValue* experimental = c.find("experimental"))
    if (!experimental->is_object() || !all_members_objects(experimental->as_object())) return false;
  if (const JsonValue* extensions = c.find("extensions")) {
    if (!extensions->is_object() || !all_members_objects(extensions->as_object())) return false;
    for (const auto& [name, value] : extensions->as_object())
      if (!valid_extension_identifier(name)) return false;
  }
  return true;
}

bool validate_client_info(const JsonValue& info) {
  if (!info.is_object()) return false;
  const JsonObject& o = info.as_object();
  const JsonValue* name = o.find("name");
  const JsonValue* version = o.find("version");
  if (name == nullptr || !name->is_string() || version == nullptr || !version->is_string()) return false;
  if (!is_optional_string(o, "title") || !is_optional_string(o, "description") || !is_optional_string(o, "websiteUrl"))
    return false;
  if (const JsonValue* icons = o.find("icons")) {
    if (!icons->is_array()) return false;
    for (const JsonValue& icon : icons->as_array())
      if (!valid_icon(icon)) return false;
  }
  return true;
}

bool validate_log_level(const JsonValue& level) {
  if (!level.is_string()) return false;
  for (std::string_view name : {"debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"})
    if (level.as_string() == name) return true;
  return false;
}

bool has_modern_meta_keys(const JsonValue& request) {
  const JsonValue* meta = find_meta(request);
  return meta != nullptr && meta->is_object() && is_marked(meta->as_object());
}

Result<bool, JsonValue> validate_request_meta(const JsonValue& request, std::string_view method, const JsonValue& id) {
  const JsonValue* meta = find_meta(request);
  if (meta != nullptr && !meta->is_object()) return fail(invalid_params(id, "request params._meta must be an object"));
  const bool discover = method == "server/discover";
  if (meta == nullptr || !is_marked(meta->as_object())) {
    if (!discover) return false;
    if (meta == nullptr) return fail(invalid_params(id, "request params._meta must be an object"));
  }
  const JsonObject& m = meta->as_object();
  const JsonValue* version = m.find(kVersionKey);
  if (version == nullptr || !version->is_string())
    return fail(invalid_params(id, "request metadata requires a protocol version"));
  if (version->as_string() != kModernProtocolVersion)
    return fail(jsonrpc_error_response(
        id, code::kUnsupportedProtocolVersion, "unsupported protocol version",
        json_object({{"requested", *version},
                     {"supported", JsonValue::array({json_str(kModernProtocolVersion)})}})));
  const JsonValue* capabilities = m.find(kCapabilitiesKey);
  if (capabilities == nullptr || !capabilities->is_object())
    return fail(invalid_params(id, "request metadata requires client capabilities"));
  if (!validate_client_capabilities(capabilities->as_object()))
    return fail(invalid_params(id, "request metadata contains malformed client capabilities"));
  if (const JsonValue* info = m.find(kInfoKey); info != nullptr && !validate_client_info(*info))
    return fail(invalid_params(id, "client info requires string name and version fields"));
  if (const JsonValue* token = m.find("progressToken"); token != nullptr && !token->is_number() && !token->is_string())
    return fail(invalid_params(id, "request metadata contains an invalid progress token"));
  if (const JsonValue* level = m.find(kLogLevelKey); level != nullptr && !validate_log_level(*level))
    return fail(invalid_params(id, "request metadata contains an invalid log level"));
  return true;
}

std::optional<std::string> check_modern_call_params(const JsonValue& request, std::string_view method, bool modern) {
  if (!modern || (method != "tools/call" && method != "resources/read")) return std::nullopt;
  const JsonValue* params = request.is_object() ? request.as_object().find("params") : nullptr;
  if (params == nullptr || !params->is_object()) return std::nullopt;
  if (const JsonValue* state = params->as_object().find("requestState"); state != nullptr && !state->is_string())
    return "requestState must be a string";
  if (const JsonValue* responses = params->as_object().find("inputResponses");
      responses != nullptr && !responses->is_object())
    return "inputResponses must be an object";
  return std::nullopt;
}

JsonValue decorate_modern_result(JsonValue result, std::string_view method, bool modern) {
  if (!modern) return result;
  if (!result.is_object()) throw std::logic_error("MCP method results serialize as objects");
  JsonObject& o = result.as_object();
  o.set("resultType", JsonValue::string("complete"));
  JsonValue* meta = o.find("_meta");
  if (meta == nullptr) {
    o.set("_meta", JsonValue::object());
    meta = o.find("_meta");
  }
  if (!meta->is_object()) throw std::logic_error("MCP result metadata serializes as an object");
  meta->as_object().set("io.modelcontextprotocol/serverInfo", server_info_json());
  if (method == "tools/list" || method == "resources/list" || method == "resources/templates/list" ||
      method == "server/discover") {
    o.set("ttlMs", JsonValue::from_u64(3600000));
    o.set("cacheScope", JsonValue::string("public"));
  } else if (method == "resources/read") {
    o.set("ttlMs", JsonValue::from_u64(0));
    o.set("cacheScope", JsonValue::string("private"));
  }
  return result;
}

}  // namespace dz::mcp
