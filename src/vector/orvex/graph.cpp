#include "vector/orvex/graph.hpp"

#include <algorithm>
#include <new>
#include <string>

#include "vector/orvex/partition.hpp"

namespace dz::orvex {

namespace {
constexpr uint64_t kU32Limit = uint64_t{1} << 32;
}

OrvexResult<CsrGraph> CsrGraph::from_parts(std::vector<uint32_t> offsets, std::vector<uint32_t> neighbors,
                                           uint64_t n) {
  if (n >= kU32Limit) return fail(OrvexError::overflow("graph node count exceeds the u32 identifier space"));
  if (offsets.size() != n + 1) {
    return fail(OrvexError::invalid_format("graph has " + std::to_string(offsets.size()) + " offsets; expected " +
                                           std::to_string(n + 1)));
  }
  const uint64_t e = neighbors.size();
  if (e > 0xFFFFFFFFull) return fail(OrvexError::overflow("graph edge count exceeds the u32 CSR offset space"));
  if (offsets[0] != 0) return fail(OrvexError::invalid_format("graph offsets must start at zero"));
  uint64_t prev = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (offsets[i] < prev || offsets[i] > e) {
      return fail(OrvexError::invalid_format("graph offsets at node " + std::to_string(i) +
                                             " are not monotone and within neighbor storage"));
    }
    prev = offsets[i];
  }
  if (offsets[n] != e) {
    return fail(OrvexError::invalid_format("graph final offset must equal neighbor count " + std::to_string(e)));
  }
  for (uint32_t id : neighbors) {
    if (id >= n) {
      return fail(OrvexError::invalid_format("graph contains out-of-range neighbor " + std::to_string(id) + " for " +
                                             std::to_string(n) + " nodes"));
    }
  }
  CsrGraph g;
  g.offsets = std::move(offsets);
  g.neighbors = std::move(neighbors);
  g.node_count = n;
  return g;
}

OrvexResult<void> validate_graph_rows(const CsrGraph& g) {
  for (size_t i = 0; i < g.node_count; ++i) {
    auto row = g.row(i);
    if (row.empty()) continue;
    if (std::binary_search(row.begin(), row.end(), static_cast<uint32_t>(i))) {
      return fail(OrvexError::invalid_format("graph contains a self-edge at point " + std::to_string(i)));
    }
    for (size_t k = 1; k < row.size(); ++k) {
      if (row[k] <= row[k - 1]) {
        return fail(OrvexError::invalid_format("graph neighbors for point " + std::to_string(i) +
                                               " must be strictly increasing"));
      }
    }
  }
  return {};
}

OrvexResult<void> validate_local_graphs(const CsrGraph& g, std::span<const PartitionCell> cells,
                                        std::span<const uint32_t> medoids, bool reachability) {
  for (size_t c = 0; c < cells.size(); ++c) {
    const auto& m = cells[c].members;
    for (size_t k = 1; k < m.size(); ++k) {
      if (m[k - 1] == 0xFFFFFFFFu || m[k] != m[k - 1] + 1) {
        return fail(OrvexError::invalid_format("partition cell " + std::to_string(c) +
                                               " point IDs must form one contiguous range for local graph slicing"));
      }
    }
  }
  if (!reachability) return {};
  std::vector<uint8_t> visited(g.node_count, 0);
  std::vector<uint32_t> stack;
  for (size_t c = 0; c < cells.size(); ++c) {
    const auto& m = cells[c].members;
    if (m.empty()) {
      return fail(OrvexError::invalid_format("partition cell " + std::to_string(c) +
                                             " is empty during local graph validation"));
    }
    const uint32_t lo = m.front(), hi = m.back();
    uint32_t start = medoids[c];
    visited[start] = 1;
    stack.assign(1, start);
    size_t count = 1;
    while (!stack.empty()) {
      uint32_t k = stack.back();
      stack.pop_back();
      auto row = g.row(k);
      auto first = std::lower_bound(row.begin(), row.end(), lo);
      auto last = std::upper_bound(first, row.end(), hi);
      for (auto it = first; it != last; ++it) {
        if (!visited[*it]) {
          visited[*it] = 1;
          ++count;
          stack.push_back(*it);
        }
      }
    }
    if (count != m.size()) {
      return fail(OrvexError::invalid_format("local graph reaches " + std::to_string(count) + " of " +
                                             std::to_string(m.size()) + " points in partition cell " +
                                             std::to_string(c)));
    }
  }
  return {};
}

OrvexResult<void> validate_local_only_edges(const CsrGraph& g, std::span<const uint32_t> point_cell) {
  for (size_t i = 0; i < g.node_count; ++i) {
    for (uint32_t j : g.row(i)) {
      if (point_cell[i] != point_cell[j]) {
        return fail(OrvexError::invalid_format("local-only graph edge " + std::to_string(i) + "->" +
                                               std::to_string(j) + " crosses partition cells"));
      }
    }
  }
  return {};
}

OrvexResult<GraphBuilder> GraphBuilder::create(size_t n) {
  if (n >= kU32Limit) return fail(OrvexError::overflow("graph node count exceeds the u32 identifier space"));
  GraphBuilder b;
  try {
    b.lists_.resize(n);
  } catch (const std::bad_alloc& e) {
    return fail(OrvexError::overflow(std::string("cannot allocate graph builder: ") + e.what()));
  }
  return b;
}

OrvexResult<void> GraphBuilder::add_edge(uint32_t a, uint32_t b) {
  const size_t n = lists_.size();
  for (uint32_t id : {a, b}) {
    if (id >= n) {
      return fail(OrvexError::invalid_input("graph node " + std::to_string(id) + " is outside the builder's " +
                                            std::to_string(n) + "-node range"));
    }
  }
  lists_[a].push_back(b);
  return {};
}

OrvexResult<CsrGraph> GraphBuilder::convert() const {
  const size_t n = lists_.size();
  if (n >= kU32Limit) return fail(OrvexError::overflow("graph node count exceeds the u32 identifier space"));
  CsrGraph g;
  try {
    g.offsets.assign(n + 1, 0);
  } catch (const std::bad_alloc& e) {
    return fail(OrvexError::overflow(std::string("cannot allocate graph offsets: ") + e.what()));
  }
  uint64_t total = 0;
  std::vector<uint32_t> scratch;
  for (size_t i = 0; i < n; ++i) {
    // Rows are sorted on a copy so that the builder keeps its lists.
    try {
      scratch.assign(lists_[i].begin(), lists_[i].end());
    } catch (const std::bad_alloc& e) {
      return fail(OrvexError::overflow(std::string("cannot allocate graph snapshot row: ") + e.what()));
    }
    std::vector<uint32_t>* row = &scratch;
    std::sort(row->begin(), row->end());
    row->erase(std::unique(row->begin(), row->end()), row->end());
    for (uint32_t v : *row) {
      if (v >= n) {
        return fail(OrvexError::invalid_input("graph node " + std::to_string(i) + " has out-of-range neighbor " +
                                              std::to_string(v) + " for " + std::to_string(n) + " nodes"));
      }
    }
    try {
      size_t need = g.neighbors.size() + row->size();
      if (need > g.neighbors.capacity()) g.neighbors.reserve(std::max({g.neighbors.capacity() * 2, need, size_t{4}}));
      g.neighbors.insert(g.neighbors.end(), row->begin(), row->end());
    } catch (const std::bad_alloc& e) {
      return fail(OrvexError::overflow(std::string("cannot allocate graph neighbors: ") + e.what()));
    }
    total += row->size();
    if (total > 0xFFFFFFFFull) return fail(OrvexError::overflow("graph edge count exceeds the u32 CSR offset space"));
    g.offsets[i + 1] = static_cast<uint32_t>(total);
  }
  g.node_count = n;
  g.neighbors.shrink_to_fit();
  return g;
}

OrvexResult<CsrGraph> GraphBuilder::snapshot() const { return convert(); }

OrvexResult<CsrGraph> GraphBuilder::into_csr() && {
  auto g = convert();
  lists_.clear();
  return g;
}

}  // namespace dz::orvex
