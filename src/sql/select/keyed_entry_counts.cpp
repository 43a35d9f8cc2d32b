#include "sql/select/keyed_entry_counts.hpp"

#include <algorithm>
#include <numeric>

#include "absl/container/flat_hash_map.h"
#include "sql/encoding/key_codec.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/names.hpp"
#include "sql/select/outer_key_probes.hpp"
#include "sql/types/value_hash.hpp"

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
  const std::string name = fold_name(inner_table);
  const TableSchema* table = schema.lookup_table(name);
  // Trigger transition tables answer to table names but live in no tree.
  if (table == nullptr || table != schema.table(name) || keys[0].inner >= table->columns.size()) return std::nullopt;
  const ColumnDef& column = table->columns[keys[0].inner];
  if (!exact_key_kind(column)) return std::nullopt;
  std::optional<ProbedTree> tree = probed_tree_of(*table, keys[0].inner);
  if (!tree) return std::nullopt;
  return KeyedEntryProbe{table->name, std::move(tree->tree), std::move(tree->label), tree->index, keys[0].outer,
                         &column};
}

Result<std::optional<std::vector<uint64_t>>, SqlError> count_keyed_entries(const KeyedEntryProbe& probe,
                                                                           std::span<const Row> outer_rows,
                                                                           const TreeEntryCount& entries,
                                                                           const TreePrefixCounts& counts,
                                                                           uint64_t most) {
  using Out = std::optional<std::vector<uint64_t>>;
  if (!entries || !counts) return Out();
  const std::optional<uint64_t> inner_entries = entries(probe.table);
  if (!inner_entries) return Out();
  // Each distinct value gets the slot of its count.
  absl::flat_hash_map<Value, uint32_t, ValueHash, ValueEqual> slots;
  std::vector<const Value*> values;
  for (const Row& row : outer_rows) {
    const Value& v = row[probe.outer];
    if (v.is_null()) continue;
    if (v.kind() != probe.column->data_type.kind()) return Out();
    if (slots.try_emplace(v, static_cast<uint32_t>(values.size())).second) values.push_back(&v);
  }
  if (!probes_win(values.size(), *inner_entries)) return Out();
  // Probed in key order, so that neighbouring values find their leaves warm.
  std::vector<std::vector<uint8_t>> prefixes(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    if (probe.index) {
      encode_index_key_value(*values[i], probe.column->collation, prefixes[i]);
    } else {
      encode_key_value(prefixes[i], *values[i]);
    }
  }
  std::vector<uint32_t> order(values.size());
  std::iota(order.begin(), order.end(), uint32_t{0});
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return prefixes[a] < prefixes[b]; });
  std::vector<std::vector<uint8_t>> sorted;
  sorted.reserve(order.size());
  for (uint32_t i : order) sorted.push_back(std::move(prefixes[i]));
  std::vector<uint64_t> sorted_counts;
  sorted_counts.reserve(sorted.size());
  DZ_CHECK(counts(probe.tree, sorted, most, sorted_counts));
  std::vector<uint64_t> by_value(values.size());
  for (size_t i = 0; i < order.size(); ++i) by_value[order[i]] = sorted_counts[i];
  std::vector<uint64_t> out;
  out.reserve(outer_rows.size());
  for (const Row& row : outer_rows) {
    const Value& v = row[probe.outer];
    out.push_back(v.is_null() ? 0 : by_value[slots.find(v)->second]);
  }
  return Out(std::move(out));
}

}  // namespace dz::sql
