#include "sql/select/keyed_entry_counts.hpp"

#include <algorithm>

#include "sql/encoding/key_codec.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/select/entry_condition.hpp"
#include "sql/select/outer_key_probes.hpp"

namespace dz::sql {

bool key_encoding_exact(const ColumnDef& column) {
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

namespace {

// One outer value's encoding in a shared buffer, a row that holds it, and
// (once sorted) which of the distinct values it is.
struct Encoded {
  size_t begin = 0;
  size_t size = 0;
  size_t row = 0;
  size_t distinct = 0;
};

}  // namespace

std::optional<KeyedEntryProbe> plan_keyed_entry_probe(const Schema& schema, std::string_view inner_table,
                                                      std::span<const CorrelationKey> keys) {
  if (keys.size() != 1 || keys[0].collation != kNoCollationCode) return std::nullopt;
  const TableSchema* table = probed_table(schema, inner_table);
  if (table == nullptr || keys[0].inner >= table->columns.size()) return std::nullopt;
  const ColumnDef& column = table->columns[keys[0].inner];
  if (!key_encoding_exact(column)) return std::nullopt;
  std::optional<ProbedTree> tree = probed_tree_of(*table, keys[0].inner);
  if (!tree) return std::nullopt;
  return KeyedEntryProbe{table->name, std::move(tree->tree), std::move(tree->label), tree->index, keys[0].outer,
                         &column, nullptr};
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
  const uint64_t most_values = probes_most(*inner_entries);
  // Rows that may carry more distinct values than probing wins for are told
  // apart first, stopping at the first value too many, before any is encoded.
  if (outer_rows.size() > most_values &&
      !distinct_probe_values(*probe.column, probe.outer, outer_rows, most_values)) {
    return Out();
  }
  // Every non-NULL outer value encoded once, end to end. The key's kinds
  // encode each value as one byte string, so equal encodings are equal
  // values and sorting the encodings puts the probes in key order, where
  // neighbouring values find their leaves warm.
  const ValueKind kind = probe.column->data_type.kind();
  std::vector<uint8_t> bytes;
  std::vector<Encoded> encoded;
  encoded.reserve(outer_rows.size());
  for (size_t r = 0; r < outer_rows.size(); ++r) {
    const Value& v = outer_rows[r][probe.outer];
    if (v.is_null()) continue;
    if (v.kind() != kind) return Out();
    const size_t begin = bytes.size();
    if (probe.index) {
      encode_index_key_value(v, probe.column->collation, bytes);
    } else {
      encode_key_value(bytes, v);
    }
    encoded.push_back(Encoded{begin, bytes.size() - begin, r});
  }
  const auto view = [&](const Encoded& e) { return std::span<const uint8_t>(bytes.data() + e.begin, e.size); };
  const auto ordered = [&](const Encoded& a, const Encoded& b) {
    const std::span<const uint8_t> x = view(a);
    const std::span<const uint8_t> y = view(b);
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
  };
  // Outer rows read in key order arrive sorted already.
  if (!std::is_sorted(encoded.begin(), encoded.end(), ordered)) std::sort(encoded.begin(), encoded.end(), ordered);
  const auto same = [&](const Encoded& a, const Encoded& b) { return std::ranges::equal(view(a), view(b)); };
  std::vector<std::span<const uint8_t>> prefixes;
  prefixes.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (i == 0 || !same(encoded[i - 1], encoded[i])) prefixes.push_back(view(encoded[i]));
    encoded[i].distinct = prefixes.size() - 1;
  }
  if (prefixes.size() > most_values) return Out();
  std::vector<uint64_t> found;
  found.reserve(prefixes.size());
  DZ_CHECK(counts(probe.tree, prefixes, most, probe.condition.get(), found));
  KeyedEntryCounts out;
  out.outer_ = probe.outer;
  // A NULL key matches nothing.
  out.by_row_.assign(outer_rows.size(), 0);
  out.key_by_row_.assign(outer_rows.size(), kNoKey);
  for (const Encoded& e : encoded) {
    out.by_row_[e.row] = found[e.distinct];
    out.key_by_row_[e.row] = e.distinct;
  }
  return Out(std::move(out));
}

void KeyedEntryCounts::index_by_value(std::span<const Row> outer_rows) {
  by_value_.reserve(outer_rows.size());
  for (size_t r = 0; r < outer_rows.size(); ++r) {
    const Value& v = outer_rows[r][outer_];
    if (!v.is_null()) by_value_.emplace(v, by_row_[r]);
  }
}

std::optional<uint64_t> KeyedEntryCounts::at(std::span<const Value> outer_row) const {
  const Value& v = outer_row[outer_];
  if (v.is_null()) return 0;
  const auto it = by_value_.find(v);
  if (it == by_value_.end()) return std::nullopt;
  return it->second;
}

}  // namespace dz::sql
