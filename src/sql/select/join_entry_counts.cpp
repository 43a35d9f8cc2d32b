#include "sql/select/join_entry_counts.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "sql/encoding/key_codec.hpp"
#include "sql/schema/index_keys.hpp"

namespace dz::sql {

std::optional<JoinEntryCounting> plan_join_entry_counting(const TableSchema& inner, const JoinProbe& probe) {
  if (probe.road != JoinProbe::Road::Index) return JoinEntryCounting{inner.name, false, Collation::Binary};
  for (const IndexDef& index : inner.indexes) {
    if (index.name != probe.index_name) continue;
    if (index.is_inverted() || index.has_predicate() || index.keys.empty()) return std::nullopt;
    const auto* first = std::get_if<ColumnKey>(&index.keys.front());
    if (first == nullptr || first->position != probe.column) return std::nullopt;
    return JoinEntryCounting{index_tree_name(inner.name, index.name), true, first->collation};
  }
  return std::nullopt;
}

std::optional<CountedJoin> plan_counted_join(const SelectStmt& grouped, std::span<const ColumnDef> combined,
                                             size_t left_width, const TableSchema& inner, JoinType type,
                                             const JoinKeyPlan& keys) {
  if ((type != JoinType::Inner && type != JoinType::Left) || !keys.no_residual || keys.keys.size() != 1) {
    return std::nullopt;
  }
  std::optional<JoinGroupFold> fold = plan_join_group_fold(grouped, combined);
  if (!fold || !fold_reads_left_only(*fold, left_width)) return std::nullopt;
  const std::optional<JoinProbe> probe = plan_join_probe(inner, type, keys);
  if (!probe) return std::nullopt;
  std::optional<JoinEntryCounting> counting = plan_join_entry_counting(inner, *probe);
  if (!counting) return std::nullopt;
  return CountedJoin{std::move(*fold), *probe, std::move(*counting)};
}

Result<std::optional<QueryResult>, SqlError> fold_counted_join(const JoinEntryCounting& counting,
                                                               const TreePrefixCounts& counts,
                                                               std::span<const int64_t> keys, JoinGroupFolder& folder,
                                                               std::span<const Row> left, size_t left_at,
                                                               const SelectStmt& stmt, const CancelFlag* cancel) {
  using Out = std::optional<QueryResult>;
  // Ascending integers encode to ascending prefixes, none a prefix of
  // another, as the counting asks; all of them end to end in one buffer.
  std::vector<uint8_t> bytes;
  std::vector<size_t> ends;
  ends.reserve(keys.size());
  for (const int64_t key : keys) {
    if (counting.index) {
      encode_index_key_value(Value::integer(key), counting.collation, bytes);
    } else {
      encode_key_value(bytes, Value::integer(key));
    }
    ends.push_back(bytes.size());
  }
  std::vector<std::span<const uint8_t>> views;
  views.reserve(keys.size());
  for (size_t i = 0, begin = 0; i < ends.size(); begin = ends[i++]) {
    views.emplace_back(bytes.data() + begin, ends[i] - begin);
  }
  std::vector<uint64_t> found;
  found.reserve(keys.size());
  DZ_CHECK(counts(counting.tree, views, std::numeric_limits<uint64_t>::max(), nullptr, found));
  CancelPoll poll(cancel);
  for (const Row& row : left) {
    if (poll.tick()) return fail(SqlError::interrupted());
    const Value& v = row[left_at];
    uint64_t matches = 0;
    if (!v.is_null()) {
      const auto at = std::lower_bound(keys.begin(), keys.end(), v.as_integer());
      matches = found[static_cast<size_t>(at - keys.begin())];
    }
    if (!folder.add_matches(row, matches)) return Out();
  }
  if (poll.check_now()) return fail(SqlError::interrupted());
  return Out(DZ_TRY(folder.finish(stmt, cancel)));
}

}  // namespace dz::sql
