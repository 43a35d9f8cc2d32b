// The per-minute limit on tools/call: a token bucket of min(R, 20) tokens
// refilled at R/60 per second, in double precision so that the advertised
// retry times are reproducible. Only tools/call touches it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "json/json_value.hpp"

namespace dz::mcp {

class ToolRateLimiter {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // `start` is the time the bucket starts full.
  ToolRateLimiter(uint32_t per_minute, Instant start);

  // Refills up to `now` and decides one call: nothing when it may run (the
  // caller calls `consume` once it has run), else the refusal's data
  // {"burst", "limitPerMinute", "retryAfterMs"}.
  std::optional<json::JsonValue> check(Instant now);
  void consume() { tokens_ -= 1.0; }

  double tokens() const { return tokens_; }

 private:
  double capacity_;
  uint32_t burst_;
  uint32_t per_minute_;
  double rate_;
  double tokens_;
  Instant last_;
};

}  // namespace dz::mcp
