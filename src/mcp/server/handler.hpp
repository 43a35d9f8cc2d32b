// One JSON-RPC message in, at most one response out: envelope checks,
// legacy/modern classification and dispatch to the method handlers. Runs on
// the worker thread, one request at a time, with the request's cancel flag
// and a read budget tied to the frame limit installed for its duration.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/cancel_flag.hpp"
#include "json/json_value.hpp"
#include "mcp/server/server_context.hpp"

namespace dz::mcp {

// `cancel` is the request's in-flight cancel flag, or an empty flag for a
// request without an id. `fallback_id` answers a fault that escaped the
// method handler. Nothing when no response is to be written; never throws.
std::optional<json::JsonValue> handle_request(const ServerContext& context, const json::JsonValue& message,
                                              const CancelFlag& cancel, uint64_t frame_limit,
                                              const json::JsonValue& fallback_id);

// Runs `body` under the scopes a request gets: `cancel` (a fresh flag when
// it is empty), the engine's and SQL's read budget and the output budget,
// both tied to `frame_limit`.
void run_in_request_scopes(const ServerContext& context, const CancelFlag& cancel, uint64_t frame_limit,
                           const std::function<void()>& body);

}  // namespace dz::mcp
