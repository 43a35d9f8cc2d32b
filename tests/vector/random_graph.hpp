// Small random graphs for the walk tests: each point's row names up to
// `degree` other points drawn at random, sorted and without repeats.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "vector/orvex/graph.hpp"

namespace dz::orvex {

inline CsrGraph random_graph(std::mt19937_64& rng, size_t n, size_t degree) {
  std::vector<uint32_t> offsets{0}, neighbors;
  for (size_t p = 0; p < n; ++p) {
    std::vector<uint32_t> row;
    for (size_t d = 0; d < degree; ++d) {
      const uint32_t t = static_cast<uint32_t>(rng() % n);
      if (t != p) row.push_back(t);
    }
    std::sort(row.begin(), row.end());
    row.erase(std::unique(row.begin(), row.end()), row.end());
    neighbors.insert(neighbors.end(), row.begin(), row.end());
    offsets.push_back(static_cast<uint32_t>(neighbors.size()));
  }
  return CsrGraph::from_parts(std::move(offsets), std::move(neighbors), n).value();
}

}  // namespace dz::orvex
