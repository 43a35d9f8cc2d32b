// Build parameters of an index: graph degrees, covering strength, widths,
// selectivity thresholds, the thresholds that decide which auxiliary
// structures exist, the random seed and the metric. Field order matters: the
// segment configuration hash consumes the fields in this order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vector/orvex/error.hpp"

namespace dz::orvex {

// "ORVEXANN" read as a big-endian integer.
inline constexpr uint64_t kDefaultSeed = 0x4F52564558414E4Eull;

struct AnnBuildParams {
  uint64_t m_local = 48;
  uint64_t m_greedy = 12;
  uint64_t m_random = 4;
  uint64_t covering_strength = 2;
  float alpha = 1.0f;
  float vamana_alpha = 1.0f;
  uint64_t beam_width = 128;
  uint64_t cross_cell_exact_ranking_limit = 4096;
  uint8_t metric = 0;
  float sigma_high = 0.001f;
  float sigma_low = 0.001f;
  float beta = 3.0f;
  float epsilon = 0.2f;
  uint64_t binary_rerank_factor = 0;
  uint64_t exact_threshold = 20000;
  uint64_t multi_cell_limit = 500000;
  uint64_t graph_expansion = 3;
  uint64_t seed = kDefaultSeed;

  // The default set with the index's metric.
  static AnnBuildParams defaults(uint8_t metric) {
    AnnBuildParams p;
    p.metric = metric;
    return p;
  }
  bool operator==(const AnnBuildParams&) const = default;
};

inline constexpr uint64_t kMaxExactRankingLimit = 8192;

OrvexResult<void> validate_build_params(const AnnBuildParams& p);

// True when the index gets cross-cell links, the random overlay, the medoid
// chain and a computed global entry point.
bool wants_global_graph(const AnnBuildParams& p, size_t n, size_t cells);

// Whether an index of n points under p is exact/scan-only (no graph edges).
bool is_scan_only(const AnnBuildParams& p, size_t n);
// Whether SQ8 codes are trained for n points (else the empty form).
bool wants_sq8(const AnnBuildParams& p, size_t n);

}  // namespace dz::orvex
