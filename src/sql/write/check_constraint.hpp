// The truth rule of CHECK constraints, shared by every writer, and whether
// a table has any.
#pragma once

#include "sql/schema/table_schema.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

// A CHECK fails on FALSE and on the INTEGER 0; NULL and every other value
// pass.
inline bool check_constraint_fails(const Value& v) {
  if (v.is(ValueKind::Boolean)) return !v.as_bool();
  if (v.is(ValueKind::Integer)) return v.as_integer() == 0;
  return false;
}

// Whether a row of `table` has any CHECK to meet, on a column or the table:
// a writer of a table with none sets up no evaluation for them.
inline bool table_has_checks(const TableSchema& table) {
  if (!table.check_constraints.empty()) return true;
  for (const ColumnDef& c : table.columns) {
    if (c.check_expr) return true;
  }
  return false;
}

}  // namespace dz::sql
