// What a stored expression reads of its table: the column positions it
// refers to by name, and two arithmetic shapes of generated columns that
// row decoding computes without the evaluator.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// Appends the position of every table column the expression reads (not
// looking into subquery bodies). A name matching no column adds nothing.
void collect_column_refs(const Expr& e, std::span<const ColumnDef> columns, std::vector<size_t>& out);
// The same, ascending and without duplicates.
std::vector<size_t> collect_column_refs_sorted(const Expr& e, std::span<const ColumnDef> columns);

// The position of a Column or QualifiedColumn (qualifier ignored), by name
// with ASCII case folded; nothing for other nodes or no match.
std::optional<size_t> resolve_column_ref(std::span<const ColumnDef> columns, const Expr& e);

struct ColumnExprShape {
  enum class Kind : uint8_t { None = 0, Linear = 1, ColumnSum = 2 };
  Kind kind = Kind::None;
  size_t column = 0;  // Linear; first of ColumnSum
  size_t second = 0;  // ColumnSum
  int64_t factor = 0;
  int64_t addend = 0;
  bool operator==(const ColumnExprShape&) const = default;
};

// c * n, n * c, c1 + c2, (c * n) + m, (n * c) + m with INTEGER literals.
ColumnExprShape match_column_expr_pattern(const Expr& e, const TableSchema& table);

// The value of a shape over the row when its operands are INTEGERs (overflow
// is IntegerOverflow); nothing when the shape does not apply to this row.
std::optional<Result<Value, SqlError>> compute_column_shape(const ColumnExprShape& shape, std::span<const Value> row);

// Ascending, duplicates removed; insertion sort for short lists.
void sort_unique_positions(std::vector<size_t>& positions);

}  // namespace dz::sql
