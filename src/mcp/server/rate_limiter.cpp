#include "mcp/server/rate_limiter.hpp"

#include <algorithm>
#include <cmath>

#include "mcp/protocol/jsonrpc.hpp"

namespace dz::mcp {

using json::JsonValue;

uint32_t tool_burst(uint32_t per_minute) {
  uint32_t burst = 20;
  for (uint64_t tenfold = 1200; tenfold <= per_minute; tenfold *= 10) burst += 5;
  return std::min(burst, per_minute);
}

ToolRateLimiter::ToolRateLimiter(uint32_t per_minute, Instant start)
    : capacity_(tool_burst(per_minute)),
      burst_(tool_burst(per_minute)),
      per_minute_(per_minute),
      rate_(per_minute / 60.0),
      tokens_(capacity_),
      last_(start) {}

std::optional<JsonValue> ToolRateLimiter::check(Instant now) {
  double elapsed = 0.0;
  if (now > last_) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count();
    elapsed = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  }
  tokens_ = std::min(tokens_ + elapsed * rate_, capacity_);
  last_ = now;
  if (tokens_ >= 1.0) return std::nullopt;
  const double wait_seconds = std::max((1.0 - tokens_) / rate_, 0.0);
  // Whole nanoseconds, ties to even, then whole milliseconds, at least 1.
  const double wait_ns = std::nearbyint(wait_seconds * 1e9);
  const uint64_t retry_ms = std::max<uint64_t>(static_cast<uint64_t>(wait_ns) / 1000000, 1);
  return json_object({{"burst", JsonValue::from_u64(burst_)},
                      {"limitPerMinute", JsonValue::from_u64(per_minute_)},
                      {"retryAfterMs", JsonValue::from_u64(retry_ms)}});
}

}  // namespace dz::mcp
