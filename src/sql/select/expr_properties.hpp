// Questions asked of expressions before anything runs: may it be computed
// once for the whole statement, is a call deterministic, which key parts of
// an index are plain columns.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sql/eval/column_map.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"

namespace dz::sql {

// The same value for every row of the statement: no column, input slot,
// subquery, window or COUNT(*), no volatile or time-zone-dependent call.
bool expr_is_row_independent(const Expr& e);
// `upper_name` in ASCII upper case.
bool function_is_deterministic(std::string_view upper_name, std::span<const Expr> args);
// The position a column reference reads, resolved over `map` as evaluation
// resolves it; none for anything else, and for the trigger and upsert row
// names (NEW, OLD, EXCLUDED), which evaluation reads from elsewhere.
std::optional<size_t> evaluated_column_position(const Expr& e, const ColumnMap& map);
// The positions of the plain-column key items, in key order.
std::vector<uint16_t> index_key_columns(std::span<const IndexKeyItem> keys);

}  // namespace dz::sql
