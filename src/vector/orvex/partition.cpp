#include "vector/orvex/partition.hpp"

#include <algorithm>
#include <new>
#include <string>
#include <unordered_set>

namespace dz::orvex {

size_t attribute_distinct_count(const AttributeColumns& columns, size_t a) {
  std::unordered_set<uint32_t> seen(columns.at(a).begin(), columns.at(a).end());
  return seen.size();
}

std::vector<uint64_t> split_order_by_cardinality(const AttributeColumns& columns) {
  std::vector<uint64_t> order(columns.size());
  std::vector<size_t> card(columns.size());
  for (size_t a = 0; a < columns.size(); ++a) {
    order[a] = a;
    card[a] = attribute_distinct_count(columns, a);
  }
  std::stable_sort(order.begin(), order.end(), [&](uint64_t x, uint64_t y) { return card[x] > card[y]; });
  return order;
}

ValueIndex build_attribute_value_maps(std::span<const PartitionCell> cells, size_t attribute_count) {
  ValueIndex maps(attribute_count);
  for (size_t c = 0; c < cells.size(); ++c) {
    for (size_t j = 0; j < cells[c].key.size() && j < attribute_count; ++j) maps[j][cells[c].key[j]].push_back(c);
  }
  return maps;
}

Partition Partition::build(const AttributeColumns& columns, size_t n) {
  Partition p;
  p.attribute_count = columns.size();
  p.attribute_order = split_order_by_cardinality(columns);
  const size_t a_count = columns.size();
  // Grouping by sorting point positions by tuple (stable, so members keep
  // their input order) gives the same cells as a map from tuple to members.
  std::vector<uint32_t> pos(n);
  for (size_t i = 0; i < n; ++i) pos[i] = static_cast<uint32_t>(i);
  if (a_count != 0) {
    std::stable_sort(pos.begin(), pos.end(), [&](uint32_t x, uint32_t y) {
      for (size_t a = 0; a < a_count; ++a) {
        if (columns[a][x] != columns[a][y]) return columns[a][x] < columns[a][y];
      }
      return false;
    });
  }
  auto same_key = [&](uint32_t x, uint32_t y) {
    for (size_t a = 0; a < a_count; ++a) {
      if (columns[a][x] != columns[a][y]) return false;
    }
    return true;
  };
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && same_key(pos[i], pos[j])) ++j;
    PartitionCell cell;
    cell.key.resize(a_count);
    for (size_t a = 0; a < a_count; ++a) cell.key[a] = columns[a][pos[i]];
    cell.members.assign(pos.begin() + i, pos.begin() + j);
    p.cells.push_back(std::move(cell));
    i = j;
  }
  p.value_index = build_attribute_value_maps(p.cells, a_count);
  return p;
}

namespace {
struct KeyHash {
  size_t operator()(const std::vector<uint32_t>& k) const {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ k.size();
    for (uint32_t v : k) h = (h ^ v) * 0x100000001B3ull + (h >> 29);
    return static_cast<size_t>(h);
  }
};
}  // namespace

OrvexResult<Partition> Partition::from_parts(std::vector<PartitionCell> cells, std::vector<uint64_t> split_order,
                                             uint64_t k, uint64_t n) {
  if (split_order.size() != k) {
    return fail(OrvexError::invalid_format("partition split-order length " + std::to_string(split_order.size()) +
                                           " must equal attribute count " + std::to_string(k)));
  }
  {
    std::vector<uint8_t> seen(split_order.size(), 0);
    for (uint64_t v : split_order) {
      if (v >= k || seen[v]) return fail(OrvexError::invalid_format("partition split order must be a permutation of 0..k"));
      seen[v] = 1;
    }
  }
  if (n == 0 && !cells.empty()) {
    return fail(OrvexError::invalid_format("an empty point set cannot contain partition cells"));
  }
  std::unordered_set<std::vector<uint32_t>, KeyHash> tuples;
  uint64_t i = 0;
  for (size_t h = 0; h < cells.size(); ++h) {
    const auto& cell = cells[h];
    if (cell.key.size() != k) {
      return fail(OrvexError::invalid_format("partition cell " + std::to_string(h) + " has " +
                                             std::to_string(cell.key.size()) + " values; expected " +
                                             std::to_string(k)));
    }
    if (!tuples.insert(cell.key).second) {
      return fail(OrvexError::invalid_format("partition cell " + std::to_string(h) + " duplicates a full attribute tuple"));
    }
    if (cell.members.empty()) {
      return fail(OrvexError::invalid_format("partition cell " + std::to_string(h) + " is empty"));
    }
    for (uint32_t p : cell.members) {
      if (i >= n) {
        return fail(OrvexError::invalid_format("partition cells contain more than the declared " + std::to_string(n) +
                                               " points"));
      }
      if (i > 0xFFFFFFFFull) return fail(OrvexError::overflow("partition point identifier exceeds the u32 identifier space"));
      if (p != i) {
        return fail(OrvexError::invalid_format("partition cells must cover contiguous point IDs; expected " +
                                               std::to_string(i) + ", got " + std::to_string(p)));
      }
      ++i;
    }
  }
  if (i != n) {
    return fail(OrvexError::invalid_format("partition cells cover " + std::to_string(i) + " points; expected " +
                                           std::to_string(n)));
  }
  Partition p;
  p.value_index = build_attribute_value_maps(cells, k);
  p.cells = std::move(cells);
  p.attribute_order = std::move(split_order);
  p.attribute_count = k;
  return p;
}

std::vector<uint64_t> cells_matching_filter(const Partition& partition, std::span<const FilterTerm> terms) {
  std::vector<uint64_t> result;
  if (terms.empty()) {
    result.resize(partition.cells.size());
    for (size_t c = 0; c < result.size(); ++c) result[c] = c;
    return result;
  }
  std::vector<std::vector<uint64_t>> lists;
  lists.reserve(terms.size());
  for (const auto& t : terms) {
    std::vector<uint64_t> cells;
    const auto& map = partition.value_index[t.attribute];
    if (!t.values.empty() && !map.empty()) {
      for (uint32_t v : t.values) {
        auto it = map.find(v);
        if (it != map.end()) cells.insert(cells.end(), it->second.begin(), it->second.end());
      }
      std::sort(cells.begin(), cells.end());
      cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
    }
    lists.push_back(std::move(cells));
  }
  std::stable_sort(lists.begin(), lists.end(),
                   [](const auto& a, const auto& b) { return a.size() < b.size(); });
  result = std::move(lists[0]);
  for (size_t i = 1; i < lists.size() && !result.empty(); ++i) {
    std::vector<uint64_t> both;
    std::set_intersection(result.begin(), result.end(), lists[i].begin(), lists[i].end(), std::back_inserter(both));
    result = std::move(both);
  }
  return result;
}

uint64_t binomial_capped(uint64_t a, uint64_t k) {
  if (k > a) return 0;
  uint64_t r = std::min(k, a - k);
  unsigned __int128 c = 1;
  for (uint64_t i = 1; i <= r; ++i) {
    c = c * (a - r + i) / i;
    if (c > kMaxCoveringSubsets) return kMaxCoveringSubsets + 1;
  }
  return static_cast<uint64_t>(c);
}

bool covering_bound_exceeded(uint64_t attributes, uint64_t t) {
  return binomial_capped(attributes, std::min(t, attributes)) > kMaxCoveringSubsets;
}

OrvexError covering_bound_error(uint64_t attributes, uint64_t t) {
  uint64_t k = std::min(t, attributes);
  return OrvexError::invalid_input("covering strength t=" + std::to_string(k) + " over " + std::to_string(attributes) +
                                   " attributes requires more than " + std::to_string(kMaxCoveringSubsets) +
                                   " subsets; lower t or reduce the attribute schema");
}

OrvexResult<std::vector<std::vector<uint64_t>>> covering_subsets(uint64_t a, uint64_t k, uint64_t count) {
  std::vector<std::vector<uint64_t>> out;
  try {
    out.reserve(count);
  } catch (const std::exception& e) {
    return fail(OrvexError::overflow("cannot allocate " + std::to_string(count) + " covering subsets: " + e.what()));
  }
  if (k == 0) {
    out.emplace_back();
    return out;
  }
  std::vector<uint64_t> s(k);
  for (uint64_t j = 0; j < k; ++j) s[j] = j;
  for (;;) {
    try {
      out.push_back(s);
    } catch (const std::bad_alloc& e) {
      return fail(OrvexError::overflow("cannot allocate a " + std::to_string(k) + "-attribute subset: " + e.what()));
    }
    int64_t j = static_cast<int64_t>(k) - 1;
    while (j >= 0 && s[j] >= a - k + static_cast<uint64_t>(j)) --j;
    if (j < 0) break;
    ++s[j];
    for (uint64_t m = j + 1; m < k; ++m) s[m] = s[m - 1] + 1;
  }
  return out;
}

}  // namespace dz::orvex
