// The form in which a join of stored tables runs: its LEFT joins whose
// NULL-extended rows the WHERE drops made INNER (`join_null_rejection`),
// its WHERE equalities made join keys and carried across them
// (`join_where_keys`), then its tables in the order that starts from a
// bounded one, its conditions in the order that gives one outcome
// (`join_order`). The compiled join, the general executor and
// EXPLAIN plan the same form, so that they read the same rows in the same
// order.
#pragma once

#include <optional>
#include <span>

#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"

namespace dz::sql {

// `tables`: the stored table of each FROM item, in FROM order. None when
// the statement runs as written.
std::optional<SelectStmt> planned_join_form(const SelectStmt& s, std::span<const TableSchema* const> tables);

}  // namespace dz::sql
