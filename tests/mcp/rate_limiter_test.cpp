#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <cmath>
#include <random>

#include "json/json_writer.hpp"
#include "mcp/server/rate_limiter.hpp"

namespace dz::mcp {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

std::string refusal(ToolRateLimiter& limiter, Clock::time_point now) {
  auto data = limiter.check(now);
  if (!data) {
    limiter.consume();
    return "ok";
  }
  return json::render_json(*data).value();
}

TEST(ToolRateLimiter, BurstThenRetryAfter) {
  struct Case {
    uint32_t per_minute;
    int accepted;
    const char* refusal;
  } cases[] = {
      {120, 20, R"({"burst":20,"limitPerMinute":120,"retryAfterMs":500})"},
      {1, 1, R"({"burst":1,"limitPerMinute":1,"retryAfterMs":60000})"},
      {5, 5, R"({"burst":5,"limitPerMinute":5,"retryAfterMs":12000})"},
      // The burst grows by 5 with each tenfold of the limit above 120.
      {1199, 20, R"({"burst":20,"limitPerMinute":1199,"retryAfterMs":50})"},
      {1200, 25, R"({"burst":25,"limitPerMinute":1200,"retryAfterMs":50})"},
      {6000000, 40, R"({"burst":40,"limitPerMinute":6000000,"retryAfterMs":1})"},  // 100,000 per second
      {4294967295u, 55, R"({"burst":55,"limitPerMinute":4294967295,"retryAfterMs":1})"},
  };
  for (const Case& c : cases) {
    const Clock::time_point t0{};
    ToolRateLimiter limiter(c.per_minute, t0);
    for (int i = 0; i < c.accepted; ++i) EXPECT_EQ(refusal(limiter, t0), "ok") << c.per_minute << " call " << i;
    EXPECT_EQ(refusal(limiter, t0), c.refusal) << c.per_minute;
  }
}

TEST(ToolRateLimiter, RefillIsCappedAndRefusalsMoveTheClock) {
  const Clock::time_point t0{};
  ToolRateLimiter limiter(120, t0);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(refusal(limiter, t0), "ok");
  // 250 ms refill half a token: still refused, with the remaining 250 ms.
  EXPECT_EQ(refusal(limiter, t0 + nanoseconds(250000000)), R"({"burst":20,"limitPerMinute":120,"retryAfterMs":250})");
  EXPECT_EQ(refusal(limiter, t0 + nanoseconds(500000000)), "ok");
  // An hour refills to the cap and no further.
  const Clock::time_point later = t0 + std::chrono::hours(1);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(refusal(limiter, later), "ok");
  EXPECT_NE(refusal(limiter, later), "ok");
  // A clock that reads earlier than the last check refills nothing.
  EXPECT_NE(refusal(limiter, t0), "ok");
}

// The bucket against a direct transcription of its arithmetic, over random
// gaps and rates: the same verdicts and the same retry times.
TEST(ToolRateLimiter, MatchesADoubleModel) {
  const uint32_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  std::mt19937_64 rng(seed);
  for (int run = 0; run < 50; ++run) {
    const struct {
      uint32_t per_minute;
      double burst;
    } rates[] = {{1, 1},     {2, 2},     {5, 5},         {19, 19},       {20, 20},       {21, 20},
                 {60, 20},   {120, 20},  {1000, 20},     {12000, 30},    {6000000, 40},  {4294967295u, 55}};
    const uint32_t pick = static_cast<uint32_t>(rng() % std::size(rates));
    const uint32_t r = rates[pick].per_minute;
    ToolRateLimiter limiter(r, Clock::time_point{});
    const double capacity = rates[pick].burst;
    const double rate = r / 60.0;
    double tokens = capacity;
    int64_t now_ns = 0;
    for (int step = 0; step < 260; ++step) {
      // Back-to-back calls first, which empty any bucket, then random gaps.
      const int64_t gap =
          step < 60 ? 0 : static_cast<int64_t>(rng() % 4 == 0 ? rng() % 5000000000ull : rng() % 100000000ull);
      now_ns += gap;
      tokens = std::min(tokens + (static_cast<double>(gap / 1000000000) + static_cast<double>(gap % 1000000000) / 1e9) * rate,
                        capacity);
      std::string want = "ok";
      if (tokens >= 1.0) {
        tokens -= 1.0;
      } else {
        const double wait = std::max((1.0 - tokens) / rate, 0.0);
        const uint64_t ms = std::max<uint64_t>(static_cast<uint64_t>(std::nearbyint(wait * 1e9)) / 1000000, 1);
        want = R"({"burst":)" + std::to_string(static_cast<uint32_t>(capacity)) + R"(,"limitPerMinute":)" +
               std::to_string(r) + R"(,"retryAfterMs":)" + std::to_string(ms) + "}";
      }
      ASSERT_EQ(refusal(limiter, Clock::time_point{} + nanoseconds(now_ns)), want)
          << "seed " << seed << " run " << run << " step " << step;
    }
  }
}

}  // namespace
}  // namespace dz::mcp
