// The order in which an INNER join of stored tables reads them. When a
// WHERE constant bounds another table's key or index and none bounds the
// FROM table's, the join starts from that table and reaches each next one
// through an ON equality with those read before, by key where the
// equality names its key, instead of reading the FROM table whole.
//
// Only where the order of the rows is no part of the result and nothing
// can fail: no ORDER BY, LIMIT, OFFSET, grouping, aggregate or window, a
// SELECT list of columns, and conditions that cannot fail. The rows are
// those of the written order, in another order.
#pragma once

#include <optional>
#include <span>

#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"

namespace dz::sql {

// `tables`, `combined` and `starts`: each FROM item's stored table, all
// their columns ("qualifier.column") and where each item's begin, in FROM
// order. None when the written order stands.
std::optional<SelectStmt> reordered_join(const SelectStmt& s, std::span<const TableSchema* const> tables,
                                         std::span<const ColumnDef> combined, std::span<const size_t> starts);

}  // namespace dz::sql
