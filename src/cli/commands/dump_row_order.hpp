// The order in which `.dump` writes a table's rows: under a foreign key of
// the table to itself that is checked row by row (not deferred to commit),
// each row after the row it refers to, so that the reload finds the parent.
//
// Rows are matched on the rendered literals of the key values, as the dump
// writes them. A row without a parent in the table (a null key part, a key
// that matches under a collation only) keeps its place among the rest.
// Rows that refer to each other in a ring cannot be loaded one row at a
// time in any order: a row of the ring whose parent is not yet written has
// that key's columns held back (written NULL, set by an UPDATE after all
// rows) when the columns can be null, the table has a primary key and no
// key of the table to itself refers to them. Otherwise the row keeps its
// place and does not reload.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "sql/schema/table_schema.hpp"
#include "sql/types/value.hpp"

namespace dz::cli {

struct RowOrder {
  std::vector<size_t> rows;  // row indexes, each once
  // held_back[r]: the places in row r (as read) written NULL and set after
  // all rows; empty for most rows.
  std::vector<std::vector<size_t>> held_back;
};

// `selected[p]` is where table column p sits in each row, or nothing when it
// was not read.
RowOrder referenced_rows_first(const sql::TableSchema& t, std::span<const std::optional<size_t>> selected,
                               std::span<const sql::Row> rows);

}  // namespace dz::cli
