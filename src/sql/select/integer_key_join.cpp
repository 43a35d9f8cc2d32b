#include "sql/select/integer_key_join.hpp"

#include <bit>
#include <limits>

#include "absl/container/flat_hash_map.h"
#include "sql/exec/memory_budget.hpp"
#include "sql/select/join_hash_table.hpp"
#include "sql/sort/families.hpp"

namespace dz::sql {

namespace {

constexpr uint32_t kNoRow = std::numeric_limits<uint32_t>::max();

// Multiplying spreads consecutive keys over the table; the rotation brings
// the well-mixed high bits down to where the table picks its slot.
struct IntegerKeyHash {
  size_t operator()(int64_t k) const {
    return static_cast<size_t>(std::rotl(static_cast<uint64_t>(k) * 0xf1357aea2e62a9c5ULL, 26));
  }
};

Row concat_rows(const Row& left, const Row& right) {
  Row out;
  out.reserve(left.size() + right.size());
  out.insert(out.end(), left.begin(), left.end());
  out.insert(out.end(), right.begin(), right.end());
  return out;
}

// Emits a left row's matches: copies for all but the last, which takes the
// left row itself.
void emit_matches(Row& l, std::span<const Row> right, std::span<const uint32_t> matches, std::vector<Row>& out) {
  for (size_t i = 0; i + 1 < matches.size(); ++i) out.push_back(concat_rows(l, right[matches[i]]));
  const Row& last = right[matches.back()];
  l.insert(l.end(), last.begin(), last.end());
  out.push_back(std::move(l));
}

// Merges the left rows (unique ascending keys) with the right rows given as
// (key, row) pairs in ascending key order.
Result<std::vector<Row>, SqlError> merge(std::vector<Row>& left, std::span<const Row> right,
                                         std::span<const JoinKeyPair> pairs, size_t left_key,
                                         CancelCountdown& countdown) {
  std::vector<Row> out;
  out.reserve(left.size());
  std::vector<uint32_t> matches;
  size_t cursor = 0;
  for (Row& l : left) {
    DZ_CHECK(countdown.step());
    const int64_t k = l[left_key].as_integer();
    while (cursor < pairs.size() && pairs[cursor].key < k) {
      DZ_CHECK(countdown.step());
      ++cursor;
    }
    matches.clear();
    while (cursor < pairs.size() && pairs[cursor].key == k) {
      matches.push_back(static_cast<uint32_t>(pairs[cursor].row_position));
      ++cursor;
    }
    if (!matches.empty()) emit_matches(l, right, matches, out);
  }
  return out;
}

Result<std::optional<std::vector<Row>>, SqlError> merge_join(std::vector<Row>& left, std::span<const Row> right,
                                                             const IntegerKeyJoinInput& in,
                                                             CancelCountdown& countdown, const CancelFlag* cancel) {
  bool ascending = true;
  int64_t previous = std::numeric_limits<int64_t>::min();
  for (const Row& r : right) {
    DZ_CHECK(countdown.step());
    const Value& v = r[in.right_key];
    if (v.is_null()) continue;
    if (!v.is(ValueKind::Integer)) return std::optional<std::vector<Row>>();
    if (v.as_integer() < previous) ascending = false;
    previous = v.as_integer();
  }
  std::vector<JoinKeyPair> pairs;
  pairs.reserve(right.size());
  for (size_t i = 0; i < right.size(); ++i) {
    DZ_CHECK(countdown.step());
    const Value& v = right[i][in.right_key];
    if (!v.is_null()) pairs.push_back(JoinKeyPair{v.as_integer(), i});
  }
  if (!ascending) {
    // Stable, so a left row's equal-key matches keep their right-row order.
    pairs = DZ_TRY(sort_by_integer_key(
        std::move(pairs), [](const JoinKeyPair& p) { return p.key; }, cancel));
  }
  return std::optional<std::vector<Row>>(DZ_TRY(merge(left, right, pairs, in.left_key, countdown)));
}

Result<std::optional<std::vector<Row>>, SqlError> hash_join(std::vector<Row>& left, std::span<const Row> right,
                                                            const IntegerKeyJoinInput& in,
                                                            CancelCountdown& countdown) {
  // Rows of one key chained through `next`, first to last in row order.
  struct Chain {
    uint32_t first = kNoRow;
    uint32_t last = kNoRow;
  };
  absl::flat_hash_map<int64_t, Chain, IntegerKeyHash> map;
  map.reserve(right.size());
  std::vector<uint32_t> next(right.size(), kNoRow);
  for (size_t i = 0; i < right.size(); ++i) {
    DZ_CHECK(countdown.step());
    const Value& v = right[i][in.right_key];
    if (v.is_null()) continue;
    if (!v.is(ValueKind::Integer)) return std::optional<std::vector<Row>>();
    Chain& c = map[v.as_integer()];
    const auto row = static_cast<uint32_t>(i);
    if (c.first == kNoRow) {
      c.first = row;
    } else {
      next[c.last] = row;
    }
    c.last = row;
  }
  const bool keep_left = in.type == JoinType::Left || in.type == JoinType::FullOuter;
  const bool keep_right = in.type == JoinType::Right || in.type == JoinType::FullOuter;
  std::vector<uint8_t> matched(keep_right ? right.size() : 0, 0);
  std::vector<Row> out;
  out.reserve(right.size());
  HeldRows held;
  std::vector<uint32_t> matches;
  for (Row& l : left) {
    DZ_CHECK(countdown.step());
    matches.clear();
    const Value& k = l[in.left_key];
    if (!k.is_null() && !map.empty()) {
      if (auto hit = map.find(k.as_integer()); hit != map.end()) {
        for (uint32_t r = hit->second.first; r != kNoRow; r = next[r]) {
          DZ_CHECK(countdown.step());
          matches.push_back(r);
          if (keep_right) matched[r] = 1;
        }
      }
    }
    if (!matches.empty()) {
      emit_matches(l, right, matches, out);
    } else if (keep_left) {
      l.resize(l.size() + in.right_width);
      out.push_back(std::move(l));
    }
    DZ_CHECK(held.charge(out));
  }
  if (keep_right) {
    for (size_t r = 0; r < right.size(); ++r) {
      DZ_CHECK(countdown.step());
      if (matched[r]) continue;
      Row padded(in.left_width);
      padded.insert(padded.end(), right[r].begin(), right[r].end());
      out.push_back(std::move(padded));
    }
  }
  return std::optional<std::vector<Row>>(std::move(out));
}

}  // namespace

Result<std::optional<std::vector<Row>>, SqlError> integer_key_join(std::vector<Row>& left,
                                                                   std::span<const Row> right,
                                                                   const IntegerKeyJoinInput& in,
                                                                   CancelCountdown& countdown,
                                                                   const CancelFlag* cancel) {
  const bool inner = in.type == JoinType::Inner || in.type == JoinType::Cross;
  std::optional<std::vector<Row>> out = in.left_in_key_order && inner
                                            ? DZ_TRY(merge_join(left, right, in, countdown, cancel))
                                            : DZ_TRY(hash_join(left, right, in, countdown));
  if (out) left.clear();
  DZ_CHECK(countdown.check());
  return out;
}

}  // namespace dz::sql
