// Reading a keyed subquery's inner table at the outer rows' keys. The keyed
// roads read the inner source once and key its rows for every outer row;
// when the outer rows are few against the inner table, the read is
// narrowed to `inner column IN (the outer rows' values)` for one key whose
// column leads the table's primary key or a B-tree index, so the planner
// probes those values instead of reading the whole table. The rows any
// outer row's keys can match under `=` are all read, in the order the
// whole read gives them, so the keyed road answers as before.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/schema.hpp"
#include "sql/select/keyed_subquery.hpp"
#include "sql/select/tree_entry_count.hpp"

namespace dz::sql {

// The conjunct narrowing the read of the stored table `inner_table` (whose
// columns the keys' inner positions index) to the values `outer_rows`
// carry at the keys' outer positions; nothing when the whole read is as
// cheap (the distinct values against the table's entries) or no key can
// drive a probe exactly: a key compared in binary order whose non-NULL
// outer values all have the inner column's own kind.
std::optional<Expr> outer_key_narrowing(const Schema& schema, std::string_view inner_table,
                                        std::span<const CorrelationKey> keys, std::span<const Row> outer_rows,
                                        const TreeEntryCount& entries);

// The tree a probe of a column descends: its name in EXPLAIN ("PRIMARY
// KEY", "INDEX name"), the stored tree's name, and whether it is an index.
struct ProbedTree {
  std::string label;
  std::string tree;
  bool index = false;
};
std::optional<ProbedTree> probed_tree_of(const TableSchema& table, size_t column);

// How a probe of `column` descends: "PRIMARY KEY" when it leads the
// primary key, "INDEX name" when it leads a plain B-tree index over columns
// under its own collation; nothing otherwise.
std::optional<std::string> probed_tree(const TableSchema& table, size_t column);

// Whether probing beats reading the table whole for `values` distinct
// outer values against its `entries`; the most values it does for.
bool probes_win(uint64_t values, uint64_t entries);
uint64_t probes_most(uint64_t entries);

// The stored table `name` names, whose trees a probe can descend; null for
// any other name.
const TableSchema* probed_table(const Schema& schema, std::string_view name);

// The distinct non-NULL values `outer_rows` carry at `outer`, in the order
// met, when each has `column`'s kind and they are at most `most`.
std::optional<std::vector<Value>> distinct_probe_values(const ColumnDef& column, size_t outer,
                                                        std::span<const Row> outer_rows, uint64_t most);

// `read`'s WHERE with `narrowing` AND-ed in front.
void narrow_read(SelectStmt& read, std::optional<Expr> narrowing);

}  // namespace dz::sql
