// The order in which `.dump` writes a table's rows: under a foreign key of
// the table to itself that is checked row by row (not deferred to commit),
// each row after the row it refers to, so that the reload finds the parent.
//
// Rows are matched on the rendered literals of the key values, as the dump
// writes them. A row without a parent in the table (a null key part, a key
// that matches under a collation only) and rows that refer to each other in
// a ring keep their place among the rest; a ring of rows under a key that is
// not deferred cannot be loaded one row at a time in any order.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "sql/schema/table_schema.hpp"
#include "sql/types/value.hpp"

namespace dz::cli {

// `selected[p]` is where table column p sits in each row, or nothing when it
// was not read. Answers row indexes, each once.
std::vector<size_t> referenced_rows_first(const sql::TableSchema& t, std::span<const std::optional<size_t>> selected,
                                          std::span<const sql::Row> rows);

}  // namespace dz::cli
