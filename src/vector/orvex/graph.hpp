// The proximity graph in compressed-row form, its loader and structural
// checks, and the builder that collects edges during construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vector/orvex/error.hpp"

namespace dz::orvex {

struct PartitionCell;

struct CsrGraph {
  std::vector<uint32_t> offsets{0};  // node_count + 1 entries
  std::vector<uint32_t> neighbors;
  size_t node_count = 0;

  std::span<const uint32_t> row(size_t i) const {
    return {neighbors.data() + offsets[i], static_cast<size_t>(offsets[i + 1] - offsets[i])};
  }
  size_t edge_count() const { return neighbors.size(); }

  static OrvexResult<CsrGraph> from_parts(std::vector<uint32_t> offsets, std::vector<uint32_t> neighbors,
                                          uint64_t node_count);
  bool operator==(const CsrGraph&) const = default;
};

// Rows strictly increasing, no self-edge.
OrvexResult<void> validate_graph_rows(const CsrGraph& g);
// Cells as contiguous id ranges and, when asked, every member reachable from
// its medoid through edges inside the cell.
OrvexResult<void> validate_local_graphs(const CsrGraph& g, std::span<const PartitionCell> cells,
                                        std::span<const uint32_t> medoids, bool reachability);
// No edge joins points of two different cells.
OrvexResult<void> validate_local_only_edges(const CsrGraph& g, std::span<const uint32_t> point_cell);

class GraphBuilder {
 public:
  static OrvexResult<GraphBuilder> create(size_t n);

  size_t node_count() const { return lists_.size(); }
  // Appends b to a's list after checking a, then b, against the node count.
  OrvexResult<void> add_edge(uint32_t a, uint32_t b);
  const std::vector<uint32_t>& list(size_t i) const { return lists_[i]; }

  // A deduplicated CSR copy of the current lists; the builder is unchanged.
  OrvexResult<CsrGraph> snapshot() const;
  // The final CSR graph; consumes the builder.
  OrvexResult<CsrGraph> into_csr() &&;

 private:
  OrvexResult<CsrGraph> convert() const;
  std::vector<std::vector<uint32_t>> lists_;
};

}  // namespace dz::orvex
