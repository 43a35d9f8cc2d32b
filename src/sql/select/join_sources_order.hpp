// The planned form of a join whose FROM items are not all stored tables
// (WITH items, a recursive item's working rows, derived tables, views):
// the join order and the place of each condition of `join_order`, weighed
// on the rows each item is expected to give: a named result's row count, a
// derived table's LIMIT, a stored table's entry count.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "sql/parser/statement.hpp"
#include "sql/select/select_context.hpp"

namespace dz::sql {

// A named result weighed as holding `rows` rows, whatever it holds now.
struct AssumedRows {
  std::string_view name;  // folded
  size_t rows;
};

// None when the statement runs as written (see reordered_join), or when
// an item's columns cannot be told before it is read.
template <class Txn>
std::optional<SelectStmt> sources_join_form(const SelectContext<Txn>& ctx, const SelectStmt& s,
                                            std::optional<AssumedRows> assumed = std::nullopt);

// The rows `sources_join_form` weighs each FROM item of `s` at, in the
// written order, with -1 for the items named `skipped` (folded): what,
// beside that item's count, its order depends on.
template <class Txn>
std::vector<double> join_item_rows(const SelectContext<Txn>& ctx, const SelectStmt& s, std::string_view skipped);

}  // namespace dz::sql
