// The per-minute limit on tools/call: a token bucket refilled at R/60 per
// second, in double precision so that the advertised retry times are
// reproducible. Only tools/call touches it. The bucket holds the burst a
// client may send at once: 20 calls at the default of 120 per minute, 5 more
// for each tenfold of the limit above that, and never more than R.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "json/json_value.hpp"

namespace dz::mcp {

// The burst allowed at `per_minute` calls per minute: 20 + 5 per tenfold
// above 120 (1200 gives 25, 100,000 per second gives 40), at most
// `per_minute`.
uint32_t tool_burst(uint32_t per_minute);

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
