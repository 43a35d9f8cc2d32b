#include "vector/orvex/params.hpp"

#include <cmath>
#include <string>

namespace dz::orvex {

namespace {
bool finite_nonnegative(float v) { return std::isfinite(v) && v >= 0.0f; }
}  // namespace

OrvexResult<void> validate_build_params(const AnnBuildParams& p) {
  if (p.m_local == 0) return fail(OrvexError::invalid_input("m_local must be greater than zero"));
  if (p.beam_width == 0) return fail(OrvexError::invalid_input("beam_width must be greater than zero"));
  if (p.m_random != 0 && (p.m_random < 4 || p.m_random % 2 != 0)) {
    return fail(OrvexError::invalid_input("m_random must be 0 or an even value of at least 4"));
  }
  if (!finite_nonnegative(p.alpha)) return fail(OrvexError::invalid_input("alpha must be finite and nonnegative"));
  if (!std::isfinite(p.vamana_alpha) || !(p.vamana_alpha >= 1.0f)) {
    return fail(OrvexError::invalid_input("vamana_alpha must be finite and at least 1"));
  }
  bool sigmas_ok = std::isfinite(p.sigma_low) && std::isfinite(p.sigma_high) && p.sigma_low >= 0.0f &&
                   p.sigma_low <= 1.0f && p.sigma_high >= 0.0f && p.sigma_high <= 1.0f && p.sigma_low <= p.sigma_high;
  if (!sigmas_ok) {
    return fail(OrvexError::invalid_input("selectivity thresholds must satisfy 0 <= sigma_low <= sigma_high <= 1"));
  }
  if (!finite_nonnegative(p.beta)) return fail(OrvexError::invalid_input("beta must be finite and nonnegative"));
  if (!finite_nonnegative(p.epsilon)) return fail(OrvexError::invalid_input("epsilon must be finite and nonnegative"));
  if (p.graph_expansion == 0) return fail(OrvexError::invalid_input("graph_expansion must be greater than zero"));
  if (p.cross_cell_exact_ranking_limit > kMaxExactRankingLimit) {
    return fail(OrvexError::invalid_input("cross_cell_exact_ranking_limit must be between 0 and " +
                                          std::to_string(kMaxExactRankingLimit)));
  }
  const struct {
    const char* name;
    uint64_t value;
  } graph_params[] = {{"m_local", p.m_local}, {"m_greedy", p.m_greedy}, {"m_random", p.m_random},
                      {"beam_width", p.beam_width}};
  for (const auto& g : graph_params) {
    if (g.value > 0xFFFFFFFFull) {
      return fail(OrvexError::overflow(std::string(g.name) + "=" + std::to_string(g.value) +
                                       " exceeds the maximum representable graph parameter 4294967295"));
    }
  }
  return {};
}

bool is_scan_only(const AnnBuildParams& p, size_t n) {
  return p.metric == 1 || (p.exact_threshold != 0 && n <= p.exact_threshold);
}

bool wants_sq8(const AnnBuildParams& p, size_t n) {
  return p.metric != 1 && (p.binary_rerank_factor != 0 || p.exact_threshold == 0 || n > p.exact_threshold);
}

bool wants_global_graph(const AnnBuildParams& p, size_t n, size_t cells) {
  return p.metric != 1 && cells >= 2 && (p.exact_threshold == 0 || n > p.exact_threshold) &&
         p.sigma_high > p.sigma_low && (p.m_greedy != 0 || p.m_random != 0);
}

}  // namespace dz::orvex
