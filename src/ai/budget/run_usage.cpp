#include "ai/budget/run_usage.hpp"

#include <cmath>
#include <limits>

namespace dz::ai {

bool cost_is_valid(double cost_usd) { return std::isfinite(cost_usd) && !(cost_usd < 0.0); }

void refresh_wall(RunUsage& usage, RunClock::time_point start, RunClock::time_point now) {
  if (now < start) {
    usage.wall_secs = 0;
    return;
  }
  usage.wall_secs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
}

void account(RunUsage& usage, const RecordedCall& call) {
  if (const auto* response = call.response()) {
    if (!response->usage) {
      usage.tokens_known = false;
      usage.cost_known = false;
      return;
    }
    const llm::TokenUsage& used = *response->usage;
    if (usage.tokens_known) {
      uint64_t call_tokens = uint64_t{used.input_tokens} + used.output_tokens;
      uint64_t sum = 0;
      if (__builtin_add_overflow(usage.tokens, call_tokens, &sum)) {
        usage.tokens_known = false;
      } else {
        usage.tokens = sum;
      }
    }
    if (used.cost_usd) {
      usage.cost_usd += *used.cost_usd;
      usage.cost_known = usage.cost_known && cost_is_valid(*used.cost_usd) && cost_is_valid(usage.cost_usd);
    } else {
      usage.cost_known = false;
    }
    return;
  }
  // An unsupported request never reached a provider: nothing was spent.
  if (call.error()->kind == RecordedError::Kind::UnsupportedRequest) return;
  // Any other failure may have been billed without telling us how much.
  usage.tokens_known = false;
  usage.cost_known = false;
  usage.cost_usd = std::numeric_limits<double>::quiet_NaN();
}

}  // namespace dz::ai
