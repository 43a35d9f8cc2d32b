#include "sql/select/outer_key_probes.hpp"

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "absl/container/flat_hash_set.h"

#include "sql/access/access_path.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/names.hpp"
#include "sql/types/value_hash.hpp"

namespace dz::sql {

namespace {

// A probe descends the tree where the whole read steps along its leaves:
// the probes win while they are this many times fewer than the entries.
constexpr uint64_t kEntriesPerProbe = 8;
constexpr uint64_t kWalkedItems = 64;

}  // namespace

std::optional<ProbedTree> probed_tree_of(const TableSchema& table, size_t column) {
  if (!table.primary_key.empty() && table.primary_key[0] == column) return ProbedTree{"PRIMARY KEY", table.name, false};
  for (const IndexDef& index : table.indexes) {
    if (index.is_inverted() || index.has_predicate() || index.keys.empty()) continue;
    const auto* first = std::get_if<ColumnKey>(&index.keys.front());
    if (first != nullptr && first->position == column && first->collation == table.columns[column].collation) {
      return ProbedTree{"INDEX " + index.name, index_tree_name(table.name, index.name), true};
    }
  }
  return std::nullopt;
}

std::optional<std::string> probed_tree(const TableSchema& table, size_t column) {
  std::optional<ProbedTree> tree = probed_tree_of(table, column);
  if (!tree) return std::nullopt;
  return std::move(tree->label);
}

uint64_t probes_most(uint64_t entries) { return entries / kEntriesPerProbe; }

bool probes_win(uint64_t values, uint64_t entries) { return values <= probes_most(entries); }

const TableSchema* probed_table(const Schema& schema, std::string_view name) {
  const std::string folded = fold_name(name);
  const TableSchema* table = schema.lookup_table(folded);
  // Trigger transition tables answer to table names but live in no tree.
  return table != nullptr && table == schema.table(folded) ? table : nullptr;
}

std::optional<std::vector<Value>> distinct_probe_values(const ColumnDef& column, size_t outer,
                                                        std::span<const Row> outer_rows, uint64_t most) {
  std::vector<Value> out;
  if (column.data_type.is(ValueKind::Integer)) {
    // The usual key: told apart by the integer alone, without hashing values.
    absl::flat_hash_set<int64_t> seen_integers;
    for (const Row& row : outer_rows) {
      const Value& v = row[outer];
      if (v.is_null()) continue;
      if (!v.is(ValueKind::Integer)) return std::nullopt;
      if (!seen_integers.insert(v.as_integer()).second) continue;
      if (out.size() >= most) return std::nullopt;
      out.push_back(v);
    }
    return out;
  }
  std::unordered_set<Value, ValueHash, ValueEqual> seen;
  for (const Row& row : outer_rows) {
    const Value& v = row[outer];
    if (v.is_null()) continue;
    if (v.kind() != column.data_type.kind()) return std::nullopt;
    if (!seen.insert(v).second) continue;
    if (out.size() >= most) return std::nullopt;
    out.push_back(v);
  }
  return out;
}

std::optional<Expr> outer_key_narrowing(const Schema& schema, std::string_view inner_table,
                                        std::span<const CorrelationKey> keys, std::span<const Row> outer_rows,
                                        const TreeEntryCount& entries) {
  const TableSchema* table = probed_table(schema, inner_table);
  if (table == nullptr) return std::nullopt;
  for (const CorrelationKey& key : keys) {
    if (key.inner >= table->columns.size() || !probed_tree(*table, key.inner)) continue;
    const ColumnDef& column = table->columns[key.inner];
    // Under another collation `=` matches keys the binary probes miss.
    if (key.collation != kNoCollationCode) continue;
    if (column.data_type.is(ValueKind::Text) && column.collation != Collation::Binary) continue;
    const std::optional<uint64_t> count = entries(table->name);
    if (!count) return std::nullopt;
    uint64_t most = probes_most(*count);
    // Other values than integers are tested item by item on each row read.
    if (!column.data_type.is(ValueKind::Integer)) most = std::min<uint64_t>(most, kWalkedItems);
    std::optional<std::vector<Value>> values = distinct_probe_values(column, key.outer, outer_rows, most);
    if (!values) continue;
    expr::InList in;
    in.expr = Box<Expr>(Expr(expr::Column{column.name}));
    // No value: no inner row can match, and a NULL item probes nothing.
    if (values->empty()) in.list.push_back(Expr(expr::Literal{Value::null()}));
    if (column.data_type.is(ValueKind::Integer) && !values->empty()) {
      // Each inner row read tests the list again: a search, not a walk.
      std::vector<int64_t> sorted;
      for (const Value& v : *values) sorted.push_back(v.as_integer());
      std::sort(sorted.begin(), sorted.end());
      in.sorted_integers = std::make_shared<const std::vector<int64_t>>(std::move(sorted));
    }
    for (Value& v : *values) in.list.push_back(Expr(expr::Literal{std::move(v)}));
    return Expr(std::move(in));
  }
  return std::nullopt;
}

void narrow_read(SelectStmt& read, std::optional<Expr> narrowing) {
  if (!narrowing) return;
  std::vector<Expr> parts{std::move(*narrowing)};
  if (read.where_clause) parts.push_back(std::move(**read.where_clause));
  read.where_clause = Box<Expr>(std::move(*conjoin(std::move(parts))));
}

}  // namespace dz::sql
