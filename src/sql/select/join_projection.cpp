#include "sql/select/join_projection.hpp"

#include <unordered_set>

#include "sql/select/output_columns.hpp"

namespace dz::sql {

JoinProjectionSplit split_output_projection(std::span<const size_t> positions, size_t left_width) {
  JoinProjectionSplit split;
  split.picks.reserve(positions.size());
  for (size_t p : positions) {
    split.picks.push_back(p < left_width ? ProjectionPick{p, false} : ProjectionPick{p - left_width, true});
  }
  while (split.left_count < split.picks.size() && !split.picks[split.left_count].from_right) ++split.left_count;
  split.left_prefix = true;
  for (size_t i = 1; i < split.left_count; ++i) {
    if (split.picks[i].index <= split.picks[i - 1].index) split.left_prefix = false;
  }
  for (size_t i = split.left_count; i < split.picks.size(); ++i) {
    if (!split.picks[i].from_right) split.left_prefix = false;
  }
  std::unordered_set<size_t> seen;
  split.distinct = true;
  for (size_t p : positions) split.distinct = split.distinct && seen.insert(p).second;
  return split;
}

Row assemble_join_row(const JoinProjectionSplit& split, Row left, const Row* right) {
  const size_t n = split.picks.size();
  if (n == 0) return {};
  auto right_value = [&](const ProjectionPick& pick) { return right != nullptr ? (*right)[pick.index] : Value::null(); };
  if (split.left_prefix && left.capacity() >= n && left.capacity() <= 2 * n) {
    // Pick i reads left index j >= i, so moving front to back never
    // overwrites a value still to be moved.
    for (size_t i = 0; i < split.left_count; ++i) {
      const size_t j = split.picks[i].index;
      if (j != i) left[i] = std::move(left[j]);
    }
    left.resize(split.left_count);
    for (size_t i = split.left_count; i < n; ++i) left.push_back(right_value(split.picks[i]));
    return left;
  }
  Row out;
  out.reserve(n);
  for (const ProjectionPick& pick : split.picks) {
    if (pick.from_right) {
      out.push_back(right_value(pick));
    } else if (split.distinct) {
      out.push_back(std::move(left[pick.index]));
    } else {
      out.push_back(left[pick.index]);
    }
  }
  return out;
}

Row project_matched_pair(const Row& left, const Row& right, std::span<const ProjectionPick> picks) {
  Row out;
  out.reserve(picks.size());
  for (const ProjectionPick& pick : picks) out.push_back(pick.from_right ? right[pick.index] : left[pick.index]);
  return out;
}

Row project_row_values(std::span<const ProjectionPick> picks, const Row& right) {
  Row out;
  out.reserve(picks.size());
  for (const ProjectionPick& pick : picks) out.push_back(pick.from_right ? right[pick.index] : Value::null());
  return out;
}

std::vector<ColumnDef> project_column_defs(std::span<const ColumnDef> combined, std::span<const size_t> positions) {
  std::vector<ColumnDef> out;
  out.reserve(positions.size());
  for (size_t i = 0; i < positions.size(); ++i) {
    ColumnDef d = plain_copy(combined[positions[i]]);
    d.position = static_cast<uint16_t>(i);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace dz::sql
