#include "sql/select/keyed_entry_counts.hpp"

#include <algorithm>
#include <numeric>

#include "sql/encoding/key_codec.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/select/outer_key_probes.hpp"

namespace dz::sql {

namespace {

// Kinds whose key encoding is one byte string per value under `=`.
bool exact_key_kind(const ColumnDef& column) {
  switch (column.data_type.kind()) {
    case ValueKind::Integer:
    case ValueKind::Boolean:
    case ValueKind::Blob:
    case ValueKind::Date:
    case ValueKind::Time:
    case ValueKind::Timestamp: return true;
    case ValueKind::Text: return column.collation == Collation::Binary;
    default: return false;
  }
}

}  // namespace

std::optional<KeyedEntryProbe> plan_keyed_entry_probe(const Schema& schema, std::string_view inner_table,
                                                      std::span<const CorrelationKey> keys) {
  if (keys.size() != 1 || keys[0].collation != kNoCollationCode) return std::nullopt;
  const TableSchema* table = probed_table(schema, inner_table);
  if (table == nullptr || keys[0].inner >= table->columns.size()) return std::nullopt;
  const ColumnDef& column = table->columns[keys[0].inner];
  if (!exact_key_kind(column)) return std::nullopt;
  std::optional<ProbedTree> tree = probed_tree_of(*table, keys[0].inner);
  if (!tree) return std::nullopt;
  return KeyedEntryProbe{table->name, std::move(tree->tree), std::move(tree->label), tree->index, keys[0].outer,
                         &column};
}

Result<std::optional<KeyedEntryCounts>, SqlError> KeyedEntryCounts::count(const KeyedEntryProbe& probe,
                                                                          std::span<const Row> outer_rows,
                                                                          const TreeEntryCount& entries,
                                                                          const TreePrefixCounts& counts,
                                                                          uint64_t most) {
  using Out = std::optional<KeyedEntryCounts>;
  if (!entries || !counts) return Out();
  const std::optional<uint64_t> inner_entries = entries(probe.table);
  if (!inner_entries) return Out();
  std::optional<std::vector<Value>> values =
      distinct_probe_values(*probe.column, probe.outer, outer_rows, probes_most(*inner_entries));
  if (!values) return Out();
  KeyedEntryCounts out;
  out.outer_ = probe.outer;
  // Probed in key order, so that neighbouring values find their leaves warm.
  std::vector<std::vector<uint8_t>> prefixes(values->size());
  for (size_t i = 0; i < values->size(); ++i) {
    if (probe.index) {
      encode_index_key_value((*values)[i], probe.column->collation, prefixes[i]);
    } else {
      encode_key_value(prefixes[i], (*values)[i]);
    }
  }
  std::vector<uint32_t> order(values->size());
  std::iota(order.begin(), order.end(), uint32_t{0});
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return prefixes[a] < prefixes[b]; });
  std::vector<std::vector<uint8_t>> sorted;
  sorted.reserve(order.size());
  for (uint32_t i : order) sorted.push_back(std::move(prefixes[i]));
  std::vector<uint64_t> found;
  found.reserve(sorted.size());
  DZ_CHECK(counts(probe.tree, sorted, most, found));
  for (size_t i = 0; i < order.size(); ++i) out.counts_.emplace(std::move((*values)[order[i]]), found[i]);
  return Out(std::move(out));
}

std::optional<uint64_t> KeyedEntryCounts::at(std::span<const Value> outer_row) const {
  const Value& v = outer_row[outer_];
  if (v.is_null()) return 0;
  const auto it = counts_.find(v);
  if (it == counts_.end()) return std::nullopt;
  return it->second;
}

}  // namespace dz::sql
