// Telling legacy requests from modern ones. A legacy request carries no
// protocol metadata and relies on the version its connection negotiated with
// initialize; a modern request carries protocol version 2026-07-28 and the
// client's capabilities in params._meta, request by request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "json/json_value.hpp"

namespace dz::mcp {

inline constexpr std::string_view kModernProtocolVersion = "2026-07-28";
inline constexpr std::string_view kSupportedProtocolVersions[] = {"2026-07-28", "2025-11-25", "2025-06-18"};

// True for a modern request, false for a legacy one, or the error response
// (carrying a copy of `id`) for metadata that is present but invalid.
Result<bool, json::JsonValue> validate_request_meta(const json::JsonValue& request, std::string_view method,
                                                    const json::JsonValue& id);

// Whether params._meta is an object holding one of the protocol's own keys
// (protocol version, client info, client capabilities).
bool has_modern_meta_keys(const json::JsonValue& request);

// The type checks of a modern tools/call or resources/read's requestState
// and inputResponses; the message to answer with -32602, if any.
std::optional<std::string> check_modern_call_params(const json::JsonValue& request, std::string_view method,
                                                    bool modern);

bool validate_client_capabilities(const json::JsonObject& capabilities);
bool validate_client_info(const json::JsonValue& info);
bool validate_log_level(const json::JsonValue& level);

// A modern result gains "resultType", the server info in "_meta" and the
// method's cache hints; a legacy result is returned unchanged.
json::JsonValue decorate_modern_result(json::JsonValue result, std::string_view method, bool modern);

}  // namespace dz::mcp
