// Facts the compile step reads off a statement in terms of one table: which
// primary-key values the WHERE fixes, which key range it describes, which
// columns a SELECT list projects, and whether the list aggregates. A shape
// that does not fit is never an error; the caller simply builds no plan.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

// A value a compiled plan supplies at run time: a literal copied from the
// statement, the 1-based number N of a `$N` placeholder, or a key constant
// of them (`expr_is_key_constant`), evaluated at each run.
struct KeyOperand {
  std::variant<Value, uint64_t, std::shared_ptr<const Expr>> source;

  bool is_parameter() const { return std::holds_alternative<uint64_t>(source); }
};

// One comparison of a key column, the column on the left: Lt, Gt, LtEq or
// GtEq against an operand.
struct KeyRangeBound {
  BinaryOperator op = BinaryOperator::Lt;
  KeyOperand operand;
};

struct PrimaryKeyTarget {
  std::string reference_name;  // the qualifier the statement uses for the table
  const TableSchema& table;
  // Whether an unqualified name is a column of another table of the statement.
  std::function<bool(std::string_view)> name_in_other_tables;
};

// Appends one bound per conjunct when `e` is an AND of range comparisons of
// the named column with literals or parameters; false otherwise (the bounds
// then hold an unusable partial list).
bool collect_key_range_bounds(const Expr& e, std::string_view column, std::vector<KeyRangeBound>& bounds);
// `e` is a column reference whose name, folded to lower case, is `lower_name`.
bool expr_names_column(std::string_view lower_name, const Expr& e);
// One operand per primary-key column, in key order, from `key = value`
// conjuncts (the one written last wins); none unless every column is bound.
std::optional<std::vector<KeyOperand>> bind_primary_key_equalities(const PrimaryKeyTarget& target, const Expr& e);
// The place within the primary key of the column `e` names.
std::optional<size_t> resolve_primary_key_ref(const PrimaryKeyTarget& target, const Expr& e);
bool select_items_aggregate_or_subquery(std::span<const SelectColumn> items);
// The stored column positions a plain column list projects, in output
// order; a reference is folded to lower case and matched byte for byte.
std::optional<std::vector<size_t>> projection_column_positions(std::span<const SelectColumn> items,
                                                               std::span<const ColumnDef> columns);

}  // namespace dz::sql
