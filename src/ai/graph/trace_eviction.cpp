#include "ai/graph/trace_eviction.hpp"

#include <cmath>
#include <limits>

#include "ai/graph/graph_records.hpp"

namespace dz::ai {

std::optional<TraceEvictionPolicy> TraceEvictionPolicy::by_total_cost(double max_cost_usd) {
  if (!std::isfinite(max_cost_usd) || max_cost_usd < 0.0) return std::nullopt;
  return TraceEvictionPolicy{Kind::ByTotalCost, 0, 0, max_cost_usd};
}

std::vector<int64_t> select_traces_to_evict(const TraceEvictionPolicy& policy,
                                            std::span<const mem::AtomHit> traces, int64_t now_micros) {
  std::vector<int64_t> out;
  switch (policy.kind) {
    case TraceEvictionPolicy::Kind::KeepLastN: {
      if (traces.size() <= policy.n) return out;
      for (size_t i = 0; i < traces.size() - policy.n; ++i) out.push_back(traces[i].id);
      return out;
    }
    case TraceEvictionPolicy::Kind::ByAge: {
      int64_t cutoff = 0;
      if (__builtin_sub_overflow(now_micros, policy.older_than_micros, &cutoff)) {
        cutoff = policy.older_than_micros < 0 ? std::numeric_limits<int64_t>::max()
                                              : std::numeric_limits<int64_t>::min();
      }
      for (const auto& t : traces) {
        if (payload_opt_i64(t.payload, "recorded_at_micros").value_or(0) < cutoff) out.push_back(t.id);
      }
      return out;
    }
    case TraceEvictionPolicy::Kind::ByTotalCost: {
      double total = 0.0;
      for (size_t i = traces.size(); i-- > 0;) {
        const double next = total + payload_opt_finite_f64(traces[i].payload, "cost_usd").value_or(0.0);
        if (policy.max_cost_usd >= next) {
          total = next;
          continue;
        }
        for (size_t j = i + 1; j-- > 0;) out.push_back(traces[j].id);
        return out;
      }
      return out;
    }
  }
  return out;
}

}  // namespace dz::ai
