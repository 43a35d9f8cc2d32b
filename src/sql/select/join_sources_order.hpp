// The planned form of a join whose FROM items are not all stored tables
// (WITH items, a recursive item's working rows, derived tables, views):
// the join order and the place of each condition of `join_order`, weighed
// on the rows each item is expected to give: a named result's row count, a
// derived table's LIMIT, a stored table's entry count.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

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

}  // namespace dz::sql
