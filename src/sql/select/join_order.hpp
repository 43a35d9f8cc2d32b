// The order in which an INNER (or comma) join reads its FROM items, and
// where its conditions are tested. Every kind of item takes part: stored
// tables, WITH items (a recursive item's working rows included), derived
// tables and views, each with the rows it is expected to give (`rows`):
// what a materialized source holds, at most a derived table's LIMIT, or,
// for a stored table, its entry count cut by the WHERE's bounds on a
// column leading its key or an index. The join starts from the item
// expected to give the fewest rows and reaches each next one through an ON
// or WHERE equality with those read before, by key where the equality
// names its key; an item no equality reaches joins after them, smallest
// first.
//
// Whatever the order, the conditions run in one order, so that every
// order and every road meets the same outcome (rows or the same error):
// each item's own conditions that cannot fail are tested before it is
// combined (the FROM item's by its read, a joined item's first in its ON;
// in the written order, a WHERE's stay there, ahead of those that can
// fail), conditions across items that cannot fail (join keys among them)
// join the ON of the first join that reads all their items, and a condition
// that can fail is tested last, in the WHERE, only on the rows that pass
// every condition that cannot. One exception keeps a probe: an equality of
// an item's column with an expression that can fail over the items read
// before it (`u.id = t.id + 1`) stays that item's key, computed on each
// row that has passed every condition among those items that cannot fail. A row that a key bound or an item's own
// filter excludes is thus never combined and no condition runs on it.
//
//   SELECT d.id, a.id FROM d, a WHERE d.x + a.g > -2 AND a.id = 6
//   -> SELECT d.id, a.id FROM a CROSS JOIN d WHERE a.id = 6 AND d.x + a.g > -2
//
// The statement stays as written when:
//   1. it has no join, or an item is a table function, JSON_TABLE or
//      LATERAL (its rows depend on the items before it);
//   2. a join is LEFT, RIGHT or FULL (the rows then depend on where a
//      condition is tested);
//   3. an ON holds a subquery (it may read a joined row, which only the
//      place it is written allows).
// The written order stands, though the conditions still move, when:
//   4. the order of the rows is part of the result: ORDER BY, LIMIT,
//      OFFSET, GROUP BY, HAVING, a window, or an aggregate other than
//      counts;
//   5. a `*` of the SELECT list cannot be written out as qualified columns.
// The rows are those of the written order, in another order.
#pragma once

#include <optional>
#include <span>

#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"

namespace dz::sql {

// What a stored table of unknown size is taken to hold.
inline constexpr double kUnknownTableRows = 1e6;

struct JoinItemSize {
  const TableSchema* table = nullptr;  // the stored table the item reads; none for other sources
  double rows = kUnknownTableRows;     // the rows it gives before its own bounds
};

// `items`, `combined` and `starts`: each FROM item, all their columns
// ("qualifier.column") and where each item's begin, in FROM order. None
// when the statement runs as written: a join other than INNER or CROSS, a
// LATERAL item or a table function.
std::optional<SelectStmt> reordered_join(const SelectStmt& s, std::span<const JoinItemSize> items,
                                         std::span<const ColumnDef> combined, std::span<const size_t> starts);

}  // namespace dz::sql
