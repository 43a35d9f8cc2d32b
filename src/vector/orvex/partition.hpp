// The attribute partition: one cell per distinct attribute tuple, cells in
// ascending tuple order, the split order of the attributes, the value maps
// that turn a filter into cells, and the covering subsets of attributes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "vector/orvex/error.hpp"
#include "vector/orvex/point.hpp"

namespace dz::orvex {

struct PartitionCell {
  std::vector<uint32_t> key;      // one value per attribute, attribute 0 first
  std::vector<uint32_t> members;  // ascending point ids
  bool operator==(const PartitionCell&) const = default;
};

// Per attribute: value -> ascending cell indices whose key holds it.
using ValueIndex = std::vector<std::unordered_map<uint32_t, std::vector<uint64_t>>>;

struct Partition {
  std::vector<PartitionCell> cells;
  std::vector<uint64_t> attribute_order;
  ValueIndex value_index;
  size_t attribute_count = 0;

  // Groups the points of the columns by full tuple (members in input order).
  static Partition build(const AttributeColumns& columns, size_t n);
  // The loader of a persisted partition (takes the vectors over).
  static OrvexResult<Partition> from_parts(std::vector<PartitionCell> cells, std::vector<uint64_t> split_order,
                                           uint64_t attribute_count, uint64_t n);
};

size_t attribute_distinct_count(const AttributeColumns& columns, size_t a);
// Attributes by descending distinct count, ties by ascending index.
std::vector<uint64_t> split_order_by_cardinality(const AttributeColumns& columns);
ValueIndex build_attribute_value_maps(std::span<const PartitionCell> cells, size_t attribute_count);

// Ascending indices of the cells that satisfy every term (attribute indices
// below the attribute count; the caller checks).
std::vector<uint64_t> cells_matching_filter(const Partition& partition, std::span<const FilterTerm> terms);

inline constexpr uint64_t kMaxCoveringSubsets = 4096;
// True when C(a, min(t, a)) exceeds 4096.
bool covering_bound_exceeded(uint64_t attributes, uint64_t t);
// The "covering strength ..." error for attributes A and strength t.
OrvexError covering_bound_error(uint64_t attributes, uint64_t t);
// Every k-subset of 0..a-1, ascending within, lexicographic overall.
OrvexResult<std::vector<std::vector<uint64_t>>> covering_subsets(uint64_t attributes, uint64_t k, uint64_t count);
// C(a, k) computed exactly, saturating above 4096 (enough for the bound).
uint64_t binomial_capped(uint64_t a, uint64_t k);

}  // namespace dz::orvex
